// The pages tell the native side's refusals of a verb on the local home apart
// by their sentences. Each sentence the native side can answer, printed by a
// program built from the native texts, must still be one the pages recognise,
// so a change of wording on either side fails here instead of turning into a
// generic error in the window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { CODES } from '../../pages/shell/src/platform/language.js';
import { PLACES, refusalKey, refusalOf, refusalValues, sayRefusal } from '../../pages/shell/src/platform/refusal.js';
import { WINDOW_TEXTS, createTexts } from '../../pages/shell/src/platform/texts.js';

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

test('the figures of a restore without room read apart however close they are', () => {
  const { noRoomClose } = nativeTexts();
  const cases = [
    // [locale, as said]
    ['en', { need: '4.504 MB', free: '4.5 MB' }],
    ['de', { need: '4,504 MB', free: '4,5 MB' }],
    ['zh-Hans', { need: '4.504 MB', free: '4.5 MB' }],
  ];
  for (const [locale, said] of cases) {
    const { need, free } = refusalValues(noRoomClose.text, locale);
    assert.deepEqual({ need: need.replace(/\s/g, ' '), free: free.replace(/\s/g, ' ') }, said, locale);
  }
});

test('a file that cannot be a backup is none of the recognised refusals', () => {
  const { holed } = nativeTexts();
  assert.equal(refusalOf(holed), null);
  assert.equal(refusalKey(holed), null);
});

// The window's texts in `code`, without the general bundles.
async function textsIn(code) {
  const texts = createTexts({ load: async () => ({}) });
  assert.equal(await texts.init(code), code);
  return texts;
}

test('a file or folder that cannot be written is said in every language with the paths it names', async () => {
  const { places } = nativeTexts();
  // Each cause the pages know comes from the native side, and each it sends is known.
  assert.deepEqual(new Set(places.map(({ cause }) => cause)), new Set(Object.keys(PLACES)));
  const languages = await Promise.all(CODES.map(async (code) => [code, await textsIn(code)]));
  for (const { cause, other, path, text } of places) {
    // A folder that cannot be made is named with where it goes.
    const named = other === undefined ? { path } : { other, path };
    assert.deepEqual(refusalOf(text), { kind: 'place', cause, ...named }, text);
    const key = refusalKey(text);
    assert.equal(key, `desktop.server.refused.${cause}`, text);
    for (const [code, texts] of languages) {
      // Its own sentence, not English behind a missing one.
      assert.equal(typeof WINDOW_TEXTS[code]?.server?.refused?.[cause], 'string', `${code} has no sentence for ${cause}`);
      const said = sayRefusal(texts.t, text, code);
      for (const [name, value] of Object.entries(named)) assert.ok(said.includes(value), `${code} ${cause} lacks ${name}: ${said}`);
      assert.ok(!said.includes('{{'), `${code} ${cause} leaves a blank: ${said}`);
    }
  }
});

test('a folder that cannot be made is said with the folder and where it goes, each in its place', async () => {
  const { places } = nativeTexts();
  const of = (cause) => places.find((place) => place.cause === cause);
  const cases = [
    // [cause, language, as said]
    [
      'dataUnmadeReadOnly',
      'en',
      'The data folder /media/ana/USB DISK/quillmar data can’t be made: the disk of /media/ana/USB DISK, where it goes, is read-only, so nothing was changed. Make the disk writable again, then try again.',
    ],
    [
      'configUnmadeFull',
      'en',
      'The configuration folder /home/ana/.config/Quillmar 2 can’t be made: the disk of /home/ana/.config, where it goes, is full, so nothing was changed. Free up space on that disk, then try again.',
    ],
    [
      'dataUnmadeFull',
      'zh-Hans',
      '无法创建数据文件夹 /media/ana/USB DISK/quillmar data：要创建它的位置 /media/ana/USB DISK 所在的磁盘已满，所以没有改动任何内容。请在这个磁盘上腾出空间，然后再试一次。',
    ],
    [
      'configUnmadeReadOnly',
      'zh-Hans',
      '无法创建配置文件夹 /home/ana/.config/Quillmar 2：要创建它的位置 /home/ana/.config 所在的磁盘是只读的，所以没有改动任何内容。请让这个磁盘恢复可写，然后再试一次。',
    ],
    // A folder that is there is said as it always was, with the one path.
    ['dataReadOnly', 'en', 'The disk of the data folder /media/ana/USB DISK/quillmar data is read-only, so nothing was changed. Make the disk writable again, then try again.'],
    ['configFull', 'zh-Hans', '配置文件夹 /home/ana/.config/Quillmar 2 所在的磁盘已满，所以没有改动任何内容。请在这个磁盘上腾出空间，然后再试一次。'],
  ];
  for (const [cause, code, said] of cases) {
    const texts = await textsIn(code);
    assert.equal(sayRefusal(texts.t, of(cause).text, code), said, `${cause} in ${code}`);
  }
});

test('a sentence like a refusal at a file, yet not one, is none', () => {
  const { places } = nativeTexts();
  const [lock] = places;
  const cases = [
    // [what, text]
    ['no path at all', lock.text.replace(lock.path, '')],
    ['the tail twice', `${lock.text}这次的更改没有保存。这次的更改没有保存。`],
    ['something after the tail', `${lock.text}。`],
    ['the not-saved tail after the state lock', `${places.find(({ cause }) => cause === 'stateLock').text}这次的更改没有保存。`],
    ['the not-saved tail after a full data folder', `${places.find(({ cause }) => cause === 'dataFull').text}这次的更改没有保存。`],
  ];
  // A folder that cannot be made, yet with no folder, no place it goes, or
  // the middle twice: which part names which folder cannot be told.
  const unmade = places.find(({ cause }) => cause === 'dataUnmadeReadOnly');
  const middle = unmade.text.slice(unmade.text.indexOf(unmade.other) + unmade.other.length, unmade.text.lastIndexOf(unmade.path));
  cases.push(
    ['no folder that cannot be made', unmade.text.replace(unmade.other, '')],
    ['no place where it goes', unmade.text.replace(`${middle}${unmade.path}`, middle)],
    ['the middle twice', unmade.text.replace(middle, `${middle}/x${middle}`)],
  );
  for (const [what, text] of cases) assert.equal(refusalOf(text), null, what);
});
