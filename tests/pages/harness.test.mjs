// The harness's own steps where the page's clock runs beside them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('pausing a running clock holds when the page runs past the margin while it is asked', async () => {
  const view = await env.open('/starting.html', { bridge: { label: 'main', replies: {} }, clock: Date.UTC(2025, 0, 1) });
  const { page } = view;
  // The page is busy for 1.5 s of its own time right after the harness has
  // read that time, as a starved page is between two calls.
  await page.evaluate(() => {
    const read = Date.now;
    Date.now = () => {
      const now = read();
      Date.now = read;
      queueMicrotask(() => {
        const end = performance.now() + 1500;
        while (performance.now() < end);
      });
      return now;
    };
  });
  await view.pauseClock();
  // Paused: only the test moves the page's time from here.
  const before = await page.evaluate(() => Date.now());
  await page.clock.runFor(5000);
  assert.equal((await page.evaluate(() => Date.now())) - before, 5000);
  await view.close();
});
