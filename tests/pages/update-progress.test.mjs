// The update progress page in a browser, fed the way the native update flow
// feeds it: a script that sets window.__quillmarUpdateProgress and then
// dispatches "quillmar-update-progress".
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

// The exact form of the native push script.
const pushScript = (snapshot) =>
  `window.__quillmarUpdateProgress=${JSON.stringify(snapshot)};window.dispatchEvent(new Event('quillmar-update-progress'));`;
const push = (view, snapshot) => view.page.evaluate(pushScript(snapshot));

const snap = (fields) => ({ version: '0.4.0', phase: 'downloading', received: 0, total: null, ...fields });

// Everything the page shows, to the eye and to assistive technology.
const shown = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const meter = $('update-meter');
    const percent = $('update-percent');
    const attr = (name) => meter.getAttribute(name);
    return {
      version: $('update-version').textContent,
      heading: $('update-phase').textContent,
      detail: $('update-detail').textContent,
      percent: percent.hidden ? null : percent.textContent,
      indeterminate: meter.classList.contains('indeterminate'),
      ariaHidden: attr('aria-hidden'),
      valueText: attr('aria-valuetext'),
      valueNow: attr('aria-valuenow'),
      valueMin: attr('aria-valuemin'),
      valueMax: attr('aria-valuemax'),
      fill: $('update-fill').style.width,
      current: [...document.querySelectorAll('[aria-current]')].map((li) => li.dataset.phase),
      complete: [...document.querySelectorAll('li.complete')].map((li) => li.dataset.phase),
    };
  });

const preparing = {
  version: 'Quillmar',
  heading: '正在准备更新',
  detail: '正在连接更新服务…',
  percent: null,
  indeterminate: true,
  ariaHidden: 'true',
  valueText: null,
  valueNow: null,
  valueMin: null,
  valueMax: null,
  fill: '',
  current: ['downloading'],
  complete: [],
};

test('shows the preparation state until a snapshot comes, and calls no command', async () => {
  for (const bridge of [{ label: 'update-progress-0', replies: {} }, null]) {
    const view = await env.open('/update-progress.html', { bridge });
    const { page } = view;
    await page.waitForFunction(() => document.readyState === 'complete');
    assert.equal(await page.title(), 'Quillmar 更新');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
    assert.equal(await page.getAttribute('meta[name="color-scheme"]', 'content'), 'light dark');
    assert.equal(await page.getAttribute('#update-meter', 'role'), 'progressbar');
    assert.equal(await page.getAttribute('#update-meter', 'aria-labelledby'), 'update-phase');
    assert.equal(await page.getAttribute('#update-phase', 'aria-live'), 'polite');
    assert.equal(await page.getAttribute('#update-phase', 'aria-atomic'), 'true');
    assert.equal(await page.getAttribute('#update-percent', 'aria-hidden'), 'true');
    assert.equal(await page.getAttribute('ol', 'aria-label'), '更新步骤');
    assert.deepEqual(await page.$$eval('ol li', (items) => items.map((li) => [li.dataset.phase, li.textContent])), [
      ['downloading', '下载'],
      ['verifying', '验签'],
      ['installing', '安装'],
      ['restarting', '重启'],
    ]);
    // an event with no global in place changes nothing
    await page.evaluate(() => window.dispatchEvent(new Event('quillmar-update-progress')));
    assert.deepEqual(await shown(page), preparing);
    if (bridge) assert.deepEqual(await view.calls(), []);
    await view.close();
  }
});

test('draws a snapshot that was in place before its script ran, on every load', async () => {
  const view = await env.open('/update-progress.html', { bridge: { label: 'update-progress-0', replies: {} } });
  const { page } = view;
  // as the native initialisation script does, before the page's own scripts
  await page.addInitScript((snapshot) => {
    window.__quillmarUpdateProgress = snapshot;
    window.dispatchEvent(new Event('quillmar-update-progress'));
  }, snap({ received: 1500, total: 3000 }));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('update-percent').textContent === '50%');
  const got = await shown(page);
  assert.equal(got.version, 'Quillmar 0.4.0');
  assert.equal(got.detail, '1.5 KB / 3 KB');
  await view.close();
});

test('follows the update through its phases', async () => {
  const view = await env.open('/update-progress.html', { bridge: { label: 'update-progress-0', replies: {} } });
  const { page } = view;
  const indeterminate = { percent: null, indeterminate: true, ariaHidden: 'true', valueNow: null, valueMin: null, valueMax: null, fill: '' };
  const steps = [
    {
      snapshot: snap({}),
      expect: {
        ...indeterminate, version: 'Quillmar 0.4.0', heading: '正在下载更新', detail: '正在连接更新服务…',
        valueText: '正在连接更新服务…', current: ['downloading'], complete: [],
      },
    },
    {
      snapshot: snap({ received: 500 }),
      expect: { ...indeterminate, detail: '已下载 500 B', valueText: '已下载 500 B' },
    },
    {
      snapshot: snap({ received: 999, total: 1000 }),
      expect: {
        percent: '99%', indeterminate: false, ariaHidden: null, valueNow: '99', valueMin: '0', valueMax: '100',
        fill: '99.9%', detail: '999 B / 1 KB', valueText: '已下载 999 B，共 1 KB',
      },
    },
    {
      snapshot: snap({ received: 1000, total: 1000 }),
      expect: { percent: '100%', valueNow: '100', fill: '100%', detail: '1 KB / 1 KB', valueText: '已下载 1 KB，共 1 KB' },
    },
    {
      snapshot: snap({ phase: 'verifying', received: 1000, total: 1000 }),
      expect: {
        ...indeterminate, heading: '正在验证更新', detail: '正在检查安装包和版本签名…', valueText: '正在检查安装包和版本签名…',
        current: ['verifying'], complete: ['downloading'],
      },
    },
    {
      snapshot: snap({ phase: 'installing', received: 1000, total: 1000 }),
      expect: {
        ...indeterminate, heading: '正在安装更新', detail: '安装完成后会自动重启 Quillmar。', valueText: '安装完成后会自动重启 Quillmar。',
        current: ['installing'], complete: ['downloading', 'verifying'],
      },
    },
    {
      snapshot: snap({ phase: 'restarting', received: 1000, total: 1000 }),
      expect: {
        heading: '正在重启 Quillmar', detail: '正在打开新版本…', valueText: '正在打开新版本…',
        current: ['restarting'], complete: ['downloading', 'verifying', 'installing'],
      },
    },
  ];
  let expected = { ...preparing };
  for (const { snapshot, expect } of steps) {
    await push(view, snapshot);
    expected = { ...expected, ...expect };
    assert.deepEqual(await shown(page), expected, JSON.stringify(snapshot));
  }
  await view.close();
});

test('ignores snapshots that are malformed or would move back', async () => {
  const view = await env.open('/update-progress.html', { bridge: { label: 'update-progress-0', replies: {} } });
  const { page } = view;
  await push(view, snap({ received: 500, total: 1000 }));
  const accepted = await shown(page);
  assert.equal(accepted.percent, '50%');
  const ignored = [
    snap({ received: 400, total: 1000 }),
    snap({ version: '0.4.1', received: 600, total: 1000 }),
    snap({ received: 500, total: null }),
    snap({ received: -1 }),
    snap({ received: 600.5, total: 1000 }),
    snap({ received: 2 ** 53, total: 2 ** 53 }),
    snap({ version: '', received: 600 }),
    snap({ phase: 'finished', received: 600 }),
    null,
  ];
  for (const snapshot of ignored) {
    await push(view, snapshot);
    assert.deepEqual(await shown(page), accepted, JSON.stringify(snapshot));
  }
  // once past the download, amounts and earlier phases change nothing
  await push(view, snap({ phase: 'verifying', received: 500, total: 1000 }));
  const verifying = await shown(page);
  for (const snapshot of [snap({ received: 900, total: 1000 }), snap({ phase: 'verifying', received: 400 })]) {
    await push(view, snapshot);
    assert.deepEqual(await shown(page), verifying, JSON.stringify(snapshot));
  }
  await view.close();
});

test('a total that comes later is drawn, one that goes away is not', async () => {
  const view = await env.open('/update-progress.html', { bridge: { label: 'update-progress-0', replies: {} } });
  const { page } = view;
  await push(view, snap({ received: 2000 }));
  assert.equal((await shown(page)).detail, '已下载 2 KB');
  await push(view, snap({ received: 2000, total: 8000 }));
  assert.deepEqual([(await shown(page)).percent, (await shown(page)).fill], ['25%', '25%']);
  // more bytes than the announced total: the total no longer counts
  await push(view, snap({ received: 9000, total: 8000 }));
  const over = await shown(page);
  assert.deepEqual([over.percent, over.indeterminate, over.fill, over.detail], [null, true, '', '已下载 9 KB']);
  await view.close();
});

test('draws in the light and dark palettes, and holds still when asked to', async () => {
  const palettes = {
    light: { page: 'rgb(247, 248, 250)', text: 'rgb(32, 34, 42)', subtle: 'rgb(87, 94, 108)', track: 'rgb(223, 226, 238)', accent: 'rgb(85, 73, 188)' },
    dark: { page: 'rgb(28, 29, 33)', text: 'rgb(241, 242, 246)', subtle: 'rgb(178, 183, 195)', track: 'rgb(61, 64, 76)', accent: 'rgb(192, 183, 255)' },
  };
  const look = (page) =>
    page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        page: s('body').backgroundColor,
        text: s('h1').color,
        subtle: s('#update-version').color,
        track: s('#update-meter').backgroundColor,
        accent: s('#update-fill').backgroundColor,
        currentRule: s('li[aria-current]').borderTopColor,
        otherRule: s('li[data-phase="installing"]').borderTopColor,
        completeRule: s('li.complete').borderTopColor,
        currentText: s('li[aria-current]').color,
        otherText: s('li[data-phase="installing"]').color,
        animation: s('#update-fill').animationName,
        fillWidth: s('#update-fill').width,
        meterWidth: s('#update-meter').width,
      };
    });
  for (const scheme of ['light', 'dark']) {
    const view = await env.open('/update-progress.html', { colorScheme: scheme });
    await push(view, snap({ phase: 'verifying', received: 10 }));
    const got = await look(view.page);
    const want = palettes[scheme];
    assert.deepEqual(
      [got.page, got.text, got.subtle, got.track, got.accent, got.currentRule, got.otherRule, got.completeRule, got.currentText, got.otherText],
      [want.page, want.text, want.subtle, want.track, want.accent, want.accent, want.track, want.accent, want.text, want.subtle],
      scheme,
    );
    assert.equal(got.animation, 'slide');
    // layout rounds to fractions of a pixel
    const share = parseFloat(got.fillWidth) / parseFloat(got.meterWidth);
    assert.ok(Math.abs(share - 0.35) < 0.001, `indeterminate fill is 35% wide, not ${share}`);
    await view.close();
  }
  const view = await env.open('/update-progress.html');
  await view.page.emulateMedia({ reducedMotion: 'reduce' });
  const still = await view.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('update-fill'));
    return [s.animationName, s.transitionDuration];
  });
  assert.deepEqual(still, ['none', '0s']);
  await view.close();
});
