// The starting page, as the main window shows it while the home is brought up.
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

const colours = (page) =>
  page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      background: style('body').backgroundColor,
      text: style('h1').color,
      muted: style('p').color,
    };
  });

test('renders its texts under the policy header, with no script', async () => {
  const view = await env.open('/starting.html', { bridge: { label: 'main', replies: {} } });
  const { page, response } = view;
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /script-src 'self'/);
  assert.equal(await page.title(), 'Quillmar');
  assert.equal(await page.getAttribute('main', 'role'), 'status');
  assert.equal(await page.textContent('main h1'), 'Quillmar');
  assert.equal(await page.textContent('main p'), '正在打开你的工作区…');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
  assert.equal(await page.locator('script').count(), 0);
  assert.deepEqual(await view.calls(), []);

  // centred in the viewport, heading 30px with 16px below it
  const box = await page.locator('main').boundingBox();
  const viewport = page.viewportSize();
  assert.ok(Math.abs(box.x + box.width / 2 - viewport.width / 2) <= 1, 'centred horizontally');
  assert.ok(Math.abs(box.y + box.height / 2 - viewport.height / 2) <= 1, 'centred vertically');
  const heading = await page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('h1'));
    return [s.fontSize, s.marginBottom];
  });
  assert.deepEqual(heading, ['30px', '16px']);
  await view.close();
});

test('follows the system theme without a script', async () => {
  const table = [
    { scheme: 'light', background: 'rgb(247, 248, 252)', text: 'rgb(37, 37, 37)', muted: 'rgb(102, 102, 102)' },
    { scheme: 'dark', background: 'rgb(28, 28, 30)', text: 'rgb(237, 237, 237)', muted: 'rgb(170, 170, 170)' },
  ];
  for (const { scheme, ...expected } of table) {
    const view = await env.open('/starting.html', { colorScheme: scheme });
    assert.deepEqual(await colours(view.page), expected, scheme);
    await view.close();
  }
});
