// The pages tell the native side's refusals of a verb on the local home apart
// by their sentences. Each sentence the native side can answer, printed by a
// program built from the native texts, must still be one the pages recognise,
// so a change of wording on either side fails here instead of turning into a
// generic error in the window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { refusalKey, refusalOf, refusalValues } from '../../pages/shell/src/platform/refusal.js';

function nativeTexts() {
  const program = process.env.QM_REFUSAL_TEXTS;
  assert.ok(program, 'QM_REFUSAL_TEXTS names the refusal-texts program (set by ctest)');
  return JSON.parse(execFileSync(program, { encoding: 'utf8' }));
}

test('the folder held elsewhere and the erase held are both held', () => {
  const native = nativeTexts();
  for (const text of [native.folderHeld, native.eraseHeld]) {
    assert.deepEqual(refusalOf(text), { kind: 'held' }, text);
  }
});

test('every work the native side names is busy with a work of its own on the pages', () => {
  const { busy } = nativeTexts();
  assert.notEqual(busy.length, 0);
  const works = busy.map((text) => {
    const refusal = refusalOf(text);
    assert.equal(refusal?.kind, 'busy', text);
    assert.notEqual(refusal.work, 'other', `no page name for: ${text}`);
    return refusal.work;
  });
  assert.equal(new Set(works).size, works.length, `two works share a page name: ${works}`);
});

test('the state files held while another window or program saves are a work of their own', () => {
  const { stateLock } = nativeTexts();
  assert.deepEqual(refusalOf(stateLock), { kind: 'busy', work: 'settings' }, stateLock);
  assert.equal(refusalKey(stateLock), 'desktop.server.busy.settings');
});

test('a restore the disk has no room for is told with the figures the native side gives', () => {
  const native = nativeTexts();
  for (const { need, free, text } of [native.noRoom, native.noRoomNothingFree]) {
    const refusal = refusalOf(text);
    assert.equal(refusal?.kind, 'room', text);
    // Read back as the native side wrote them (as far as a number holds them).
    assert.equal(refusal.need, Number(need), text);
    assert.equal(refusal.free, Number(free), text);
    assert.equal(refusalKey(text), 'desktop.server.restoreNoRoom');
  }
  assert.deepEqual(refusalValues(native.noRoomNothingFree.text, 'en'), { need: '1 MB', free: '0 byte' });
});

test('a file that cannot be a backup is none of the recognised refusals', () => {
  const { holed } = nativeTexts();
  assert.equal(refusalOf(holed), null);
  assert.equal(refusalKey(holed), null);
});
