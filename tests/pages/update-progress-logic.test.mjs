// What the update progress page makes of a snapshot, without a browser: the
// view it derives, the byte amounts it writes, and which views may follow
// which.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { advances, formatBytes, progressView } from '../../pages/static/update-progress.js';

const snap = (fields) => ({ version: '0.4.0', phase: 'downloading', received: 0, total: null, ...fields });

test('writes amounts in decimal units with at most one fractional digit', () => {
  const table = [
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1049, '1 KB'],
    [1500, '1.5 KB'],
    [999_949, '999.9 KB'],
    [1_000_000, '1 MB'],
    [1_250_000, '1.3 MB'],
    [2_000_000, '2 MB'],
    [999_900_000, '999.9 MB'],
    [1_000_000_000, '1 GB'],
    [1_500_000_000_000, '1,500 GB'],
  ];
  for (const [bytes, text] of table) assert.equal(formatBytes(bytes), text, String(bytes));
});

test('derives the stage texts, the amounts and the percentage of a download', () => {
  const table = [
    {
      name: 'nothing received, no total',
      snapshot: snap({}),
      view: { total: null, detail: '正在连接更新服务…', valueText: '正在连接更新服务…', percent: null },
    },
    {
      name: 'received without a total',
      snapshot: snap({ received: 1500 }),
      view: { total: null, detail: '已下载 1.5 KB', valueText: '已下载 1.5 KB', percent: null },
    },
    {
      name: 'below a thousand bytes',
      snapshot: snap({ received: 999 }),
      view: { total: null, detail: '已下载 999 B', valueText: '已下载 999 B', percent: null },
    },
    {
      name: 'percentage taken downwards',
      snapshot: snap({ received: 999, total: 1000 }),
      view: { total: 1000, detail: '999 B / 1 KB', valueText: '已下载 999 B，共 1 KB', percent: 99 },
    },
    {
      // a float quotient gives 28.999…: the page must still say 29
      name: 'a whole percentage stays whole',
      snapshot: snap({ received: 29, total: 100 }),
      view: { total: 100, detail: '29 B / 100 B', valueText: '已下载 29 B，共 100 B', percent: 29 },
    },
    {
      name: 'nothing received of a known total',
      snapshot: snap({ received: 0, total: 2_000_000 }),
      view: { total: 2_000_000, detail: '0 B / 2 MB', valueText: '已下载 0 B，共 2 MB', percent: 0 },
    },
    {
      name: 'all of it',
      snapshot: snap({ received: 2_000_000, total: 2_000_000 }),
      view: { total: 2_000_000, detail: '2 MB / 2 MB', valueText: '已下载 2 MB，共 2 MB', percent: 100 },
    },
    { name: 'total 0 counts as none', snapshot: snap({ received: 5, total: 0 }), view: { total: null, percent: null } },
    { name: 'total below received', snapshot: snap({ received: 5, total: 4 }), view: { total: null, percent: null } },
    { name: 'fractional total', snapshot: snap({ received: 5, total: 10.5 }), view: { total: null, percent: null } },
    { name: 'total as text', snapshot: snap({ received: 5, total: '10' }), view: { total: null, percent: null } },
    { name: 'unsafe total', snapshot: snap({ received: 5, total: 2 ** 53 }), view: { total: null, percent: null } },
    { name: 'negative total', snapshot: snap({ received: 0, total: -1 }), view: { total: null, percent: null } },
  ];
  for (const { name, snapshot, view } of table) {
    const got = progressView(snapshot);
    assert.ok(got, name);
    assert.equal(got.step, 0, name);
    assert.equal(got.title, '正在下载更新', name);
    for (const [key, value] of Object.entries(view)) assert.deepEqual(got[key], value, `${name}: ${key}`);
  }
});

test('outside the download the stage text stands and no percentage is given', () => {
  const table = [
    ['verifying', 1, '正在验证更新', '正在检查安装包和版本签名…'],
    ['installing', 2, '正在安装更新', '安装完成后会自动重启 Quillmar。'],
    ['restarting', 3, '正在重启 Quillmar', '正在打开新版本…'],
  ];
  for (const [phase, step, title, detail] of table) {
    const got = progressView(snap({ phase, received: 500, total: 1000 }));
    assert.deepEqual(got, {
      version: '0.4.0', phase, step, received: 500, total: 1000, title, detail, valueText: detail, percent: null,
    });
  }
});

test('refuses a snapshot it cannot trust', () => {
  const table = [
    ['no snapshot', undefined],
    ['null', null],
    ['a string', '{"phase":"downloading"}'],
    ['negative received', snap({ received: -1 })],
    ['fractional received', snap({ received: 1.5 })],
    ['received beyond safe integers', snap({ received: 2 ** 53 })],
    ['received as text', snap({ received: '10' })],
    ['received missing', { version: '0.4.0', phase: 'downloading', total: null }],
    ['empty version', snap({ version: '' })],
    ['version not a string', snap({ version: 4 })],
    ['phase outside the four', snap({ phase: 'done' })],
    ['phase in another case', snap({ phase: 'Downloading' })],
    ['phase missing', { version: '0.4.0', received: 0, total: null }],
  ];
  for (const [name, snapshot] of table) assert.equal(progressView(snapshot), null, name);
});

test('moves forward only, in step and in amount, and never loses a known total', () => {
  const view = (fields) => progressView(snap(fields));
  const base = view({ received: 100, total: 1000 });
  const table = [
    ['first view', null, base, true],
    ['more received', base, view({ received: 200, total: 1000 }), true],
    ['later phase, same amount', base, view({ phase: 'verifying', received: 100, total: 1000 }), true],
    ['later phase, amount reset', base, view({ phase: 'verifying', received: 0 }), false],
    ['less received', base, view({ received: 99, total: 1000 }), false],
    ['earlier phase', view({ phase: 'verifying', received: 100 }), base, false],
    ['another version', base, view({ version: '0.4.1', received: 200, total: 1000 }), false],
    ['same step and amount, total kept', base, view({ received: 100, total: 1000 }), true],
    ['same step and amount, total dropped', base, view({ received: 100, total: null }), false],
    ['same step and amount, total added', view({ received: 100 }), base, true],
    ['same step and amount, still no total', view({ received: 100 }), view({ received: 100 }), true],
    ['more received, total dropped', base, view({ received: 200, total: null }), true],
  ];
  for (const [name, current, next, expected] of table) assert.equal(advances(next, current), expected, name);
});
