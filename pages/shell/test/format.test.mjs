import assert from 'node:assert/strict';
import { test } from 'node:test';

import { byteSize, displayPath, distinctByteSizes, elapsed, isEmail, nonBreakingHyphens, subFolder, timeOfDay } from '../src/platform/format.js';

test('elapsed time', () => {
  const cases = [
    [0, '0:00'],
    [999, '0:00'],
    [10_000, '0:10'],
    [61_500, '1:01'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_723_000, '1:02:03'],
    [-5, '0:00'],
  ];
  for (const [ms, text] of cases) assert.equal(elapsed(ms), text, String(ms));
});

test('time of day: the locale clock, a weekday for another day, nothing for no time', () => {
  const now = new Date(2026, 2, 11, 15, 0).getTime();
  const morning = new Date(2026, 2, 11, 9, 5).getTime();
  const yesterday = new Date(2026, 2, 10, 21, 30).getTime();
  assert.equal(timeOfDay(morning, 'zh-Hans', now), '09:05');
  assert.equal(timeOfDay(morning, 'de', now), '09:05');
  assert.match(timeOfDay(morning, 'en', now), /^9:05\s?AM$/);
  assert.match(timeOfDay(yesterday, 'en', now), /^Tue 9:30\s?PM$/);
  assert.match(timeOfDay(yesterday, 'de', now), /^Di\.? 21:30$/);
  assert.equal(timeOfDay(NaN, 'en', now), '');
  assert.equal(timeOfDay(null, 'en', now), '');
});

test('paths as shown', () => {
  const cases = [
    ['/Users/ana/Library/Application Support/x', '~/Library/Application Support/x'],
    ['/Users/ana', '~'],
    ['/Users/ana/Library/Mobile Documents/com~apple~CloudDocs/Backups/home', 'iCloud Drive\u00a0›\u00a0Backups\u00a0›\u00a0home'],
    ['/Users/ana/Library/Mobile Documents/com~apple~CloudDocs', 'iCloud Drive'],
    ['C:\\Users\\ana\\AppData\\Roaming\\q', 'C:\\Users\\ana\\AppData\\Roaming\\q'],
    ['/home/ana/.local/share/q', '/home/ana/.local/share/q'],
    ['/Usersx/ana', '/Usersx/ana'],
  ];
  for (const [path, shown] of cases) assert.equal(displayPath(path), shown, path);
  assert.equal(subFolder('C:\\data\\home', 'backups'), 'C:\\data\\home\\backups');
  assert.equal(subFolder('/srv/home', 'logs'), '/srv/home/logs');
  assert.equal(nonBreakingHyphens('erased-1700000000'), 'erased\u20111700000000');
});

test('the e-mail rule', () => {
  const good = ['a@b.c', ' ana@example.com ', 'a.b+c@d.e.f', `${'a'.repeat(240)}@example.com`];
  const bad = ['', 'a@b', '@b.c', 'a@.c', 'a@b.', 'a b@c.d', 'a@b@c.d', 'a,b@c.d', 'a@b;c.d', 'a<b@c.d', 'a@(b).c', 'a"b@c.d', 'a@b:c.d', 'a@[b].c'];
  for (const e of good) assert.equal(isEmail(e), true, e);
  for (const e of bad) assert.equal(isEmail(e), false, e);
});

test('sizes: the largest unit of 1024 the figure holds one of, a tenth at most, in the locale', () => {
  const KiB = 1024;
  const MiB = 1024 * KiB;
  const cases = [
    [0, 'en', '0 byte'],
    [1023, 'en', '1,023 byte'],
    [1024, 'en', '1 kB'],
    [1536, 'en', '1.5 kB'],
    [MiB - 1, 'en', '1,024 kB'],
    [MiB + 4 * KiB, 'en', '1 MB'],
    [2.15 * MiB, 'en', '2.2 MB'],
    [1.5 * 1024 * MiB, 'de', '1,5 GB'],
    [1.5 * 1024 * MiB, 'zh-Hans', '1.5 GB'],
    [3 * 1024 * 1024 * MiB, 'fr', '3 To'],
    [5000 * 1024 * 1024 * MiB, 'en', '5,000 TB'],
    [-5, 'en', '0 byte'],
    ['not a number', 'en', '0 byte'],
  ];
  for (const [bytes, locale, text] of cases) assert.equal(byteSize(bytes, locale).replace(/\s/g, ' '), text, `${bytes} ${locale}`);
});

test('sizes side by side: as many decimals as it takes for different figures to read differently', () => {
  const KiB = 1024;
  const MiB = 1024 * KiB;
  const cases = [
    // [bytes, locale, as said]
    [[2202010, 1572864], 'en', ['2.1 MB', '1.5 MB']],
    [[4.51 * MiB, 4.5 * MiB], 'en', ['4.51 MB', '4.5 MB']],
    [[4.5 * MiB + 300, 4.5 * MiB], 'de', ['4,5003 MB', '4,5 MB']],
    // A single byte apart still reads apart.
    [[4.5 * MiB + 1, 4.5 * MiB], 'en', ['4.500001 MB', '4.5 MB']],
    [[1024 * 1024 * MiB + 1, 1024 * 1024 * MiB], 'en', ['1.000000000001 TB', '1 TB']],
    // The same figure twice reads the same, with no more decimals.
    [[4.5 * MiB, 4.5 * MiB], 'en', ['4.5 MB', '4.5 MB']],
    [[1052672, 0], 'en', ['1 MB', '0 byte']],
  ];
  for (const [bytes, locale, said] of cases) {
    const got = distinctByteSizes(bytes, locale).map((text) => text.replace(/\s/g, ' '));
    assert.deepEqual(got, said, `${bytes} ${locale}`);
  }
});
