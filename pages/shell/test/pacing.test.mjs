import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBusyGuard, createStepPacer } from '../src/platform/pacing.js';

// A clock the test moves by hand.
function manualClock() {
  let now = 0;
  let timers = [];
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const timer = { at: now + ms, fn };
      timers.push(timer);
      return timer;
    },
    clearTimeout(timer) {
      timers = timers.filter((t) => t !== timer);
    },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = due.at;
        due.fn();
      }
      now = until;
    },
  };
}

test('changes in one burst are applied in order, at least 500 ms apart', () => {
  const clock = manualClock();
  const applied = [];
  const pacer = createStepPacer((c) => applied.push([c, clock.now()]), { clock });
  for (const c of ['a', 'b', 'c']) pacer.push(c);
  assert.deepEqual(applied, [['a', 0]]);
  clock.advance(499);
  assert.deepEqual(applied.length, 1);
  clock.advance(1);
  clock.advance(700);
  assert.deepEqual(applied, [['a', 0], ['b', 500], ['c', 1000]]);
  // a change long after the last one is applied at once
  clock.advance(2000);
  pacer.push('d');
  assert.deepEqual(applied.at(-1), ['d', 3200]);
  // and the next one waits for its 500 ms again
  clock.advance(100);
  pacer.push('e');
  assert.equal(applied.length, 4);
  clock.advance(400);
  assert.deepEqual(applied.at(-1), ['e', 3700]);
});

test('settled waits for the queue; stop drops what is not applied', async () => {
  const clock = manualClock();
  const applied = [];
  const pacer = createStepPacer((c) => applied.push(c), { clock });
  await pacer.settled();
  pacer.push(1);
  pacer.push(2);
  pacer.push(3);
  let settled = false;
  pacer.settled().then(() => (settled = true));
  clock.advance(500);
  await Promise.resolve();
  assert.equal(settled, false);
  pacer.stop();
  await Promise.resolve();
  assert.equal(settled, true);
  clock.advance(5000);
  pacer.push(4);
  assert.deepEqual(applied, [1, 2]);
  await pacer.settled();
});

test('the busy guard runs one named operation at a time and clears on failure', async () => {
  const seen = [];
  const guard = createBusyGuard((name) => seen.push(name));
  let finish;
  const first = guard.run('backup', () => new Promise((r) => (finish = r)));
  assert.equal(guard.running, 'backup');
  let ran = false;
  assert.equal(await guard.run('restart', async () => (ran = true)), undefined);
  assert.equal(ran, false);
  finish('done');
  assert.equal(await first, 'done');
  assert.equal(guard.running, null);
  await assert.rejects(guard.run('stop', async () => Promise.reject(new Error('no'))));
  assert.equal(guard.running, null);
  assert.deepEqual(seen, ['backup', null, 'stop', null]);
});
