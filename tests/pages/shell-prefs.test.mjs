// The preferences window of the shell app: tabs, the general settings, the
// server list and the local home card with its dialogs and timers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment, until } from './harness.mjs';
import {
  LINUX_UA,
  T0,
  callsOf,
  openShell,
  prefsReplies,
  runningStatus,
  status,
  welcomeReplies,
} from './shell-fixture.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
  await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.origin });
});
after(async () => {
  await env?.close();
});

const servers = async (view) => {
  await view.page.locator('[data-tab=servers]').click();
  await view.page.waitForSelector('.local-card, .server-list, .tab-body h1');
};
const toast = (page) => page.locator('.toast').innerText();
const dialog = (page) => page.locator('dialog[open]');

test('the one-shot tab request opens its tab and is cleared', async () => {
  const view = await openShell(env, 'prefs', prefsReplies(), { storage: { 'tandrel.desktop.prefsTab': '"updates"' } });
  const { page } = view;
  await page.waitForSelector('[data-tab=updates][aria-current=page]');
  assert.equal(await page.evaluate(() => localStorage.getItem('tandrel.desktop.prefsTab')), 'null');
  await page.locator('.version-digits', { hasText: '0.3.20' }).waitFor();
  await page.locator('[data-tab=general]').click();
  await view.emit('window://shown', 'prefs');
  await page.waitForTimeout(50);
  assert.equal(await page.locator('[data-tab=general][aria-current=page]').count(), 1, 'no new request: the chosen tab stays');
  await page.evaluate(() => localStorage.setItem('tandrel.desktop.prefsTab', '"servers"'));
  await view.emit('window://shown', 'prefs');
  await page.waitForSelector('[data-tab=servers][aria-current=page]');
  await view.close();

  const runner = await openShell(env, 'prefs', prefsReplies(), { storage: { 'tandrel.desktop.prefsTab': '"folders"' } });
  await runner.page.waitForSelector('[data-tab=general][aria-current=page]');
  assert.equal(await runner.page.locator('[data-tab]').count(), 3);
  await runner.close();
});

test('Check now always says it cannot check; the toast leaves after 2600 ms', async () => {
  const view = await openShell(env, 'prefs', prefsReplies(), { storage: { 'tandrel.desktop.prefsTab': '"updates"' }, clock: T0 });
  const { page } = view;
  await page.locator('.version-digits', { hasText: '0.3.20' }).waitFor();
  await view.pauseClock();
  await page.getByRole('button', { name: '立即检查' }).click();
  assert.equal(await toast(page), '暂时无法检查，请稍后重试。');
  assert.match(await page.locator('.tab-body').innerText(), /已是最新版本[\s\S]*尚未检查/);
  await view.advanceUntil(() => !document.querySelector('.toast'), { step: 500, notBefore: 2600, within: 2600 });
  await view.close();
});

test('the servers tab lists every other server once, by kind, and removes one', async () => {
  const list = [
    'http://127.0.0.1:4100',
    'https://home.tail1234.ts.net',
    'http://localhost:3000',
    'https://example.com:8443',
    'http://localhost:4200',
  ];
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: runningStatus({ reach: true, publicUrl: 'https://home.tail1234.ts.net' }) },
      servers_get: { ok: { current: 'https://example.com:8443', servers: list } },
      server_remove: [{ error: 'no' }, { ok: null }],
    }),
  );
  const { page } = view;
  await servers(view);
  await page.waitForSelector('.server-row');
  const rows = await page.$$eval('.server-row', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(rows, ['Quillmar Cloud 打开', 'example.com:8443 你的服务器 立即打开', 'localhost:4200 你的服务器 · 在这台 PC 上 打开']);
  assert.match(await page.locator('.local-card').innerText(), /在这里运行 · 在你的 Tailscale 网络上/);
  assert.match(await page.locator('.prefs-header').innerText(), /example\.com:8443/);

  await page.getByRole('button', { name: 'localhost:4200 的更多选项' }).click();
  await page.getByRole('menuitem', { name: '从此应用中移除' }).click();
  assert.equal(await dialog(page).getAttribute('aria-label'), '从此应用中移除 localhost:4200？');
  // A removal that failed is said inside the dialog, which stays open, with no toast under it.
  await dialog(page).getByRole('button', { name: '移除' }).click();
  await dialog(page).getByRole('alert').waitFor();
  assert.equal(await dialog(page).getByRole('alert').innerText(), '出了点问题，请重试。');
  assert.equal(await page.locator('.toast').count(), 0, 'a toast under the dialog');
  await dialog(page).getByRole('button', { name: '移除' }).click();
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  assert.equal(await toast(page), 'localhost:4200 已从此应用中移除');
  assert.deepEqual((await callsOf(view, 'server_remove')).map((c) => c.args), [{ server: 'http://localhost:4200' }, { server: 'http://localhost:4200' }]);
  await view.close();
});

test('stopping: for an hour, until started, and for good; the chip follows the status', async () => {
  const view = await openShell(env, 'prefs', prefsReplies({ local_server_stop: { ok: null } }), { clock: T0 });
  const { page } = view;
  await servers(view);
  const chip = () => page.locator('.local-card .chip').first().innerText();
  assert.equal(await chip(), '运行中');

  await page.getByRole('button', { name: '停止', exact: true }).click();
  await dialog(page).getByRole('button', { name: '停止 1 小时' }).click();
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  await view.emit('local-server://status', runningStatus({ phase: 'stopped', held: true, heldUntil: T0 + 3_600_000 }));
  await page.waitForFunction(() => document.querySelector('.local-card .chip').textContent.includes('恢复'));
  assert.equal(await chip(), '已停止 · 16:00 恢复');

  await view.emit('local-server://status', runningStatus({ phase: 'running' }));
  await page.getByRole('button', { name: '停止', exact: true }).click();
  await dialog(page).getByRole('button', { name: '停止，直到我启动' }).click();
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  await view.emit('local-server://status', runningStatus({ phase: 'stopped', held: true }));
  await page.waitForFunction(() => document.querySelector('.local-card .chip').textContent === '已停止，直到你启动');
  assert.equal(await page.getByRole('button', { name: '启动', exact: true }).count(), 1);

  await page.getByRole('button', { name: '停止在这里运行…' }).click();
  assert.match(await dialog(page).innerText(), /数据保留在 C:\\Users\\ana/);
  await dialog(page).getByRole('button', { name: '停止', exact: true }).click();
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  assert.deepEqual((await callsOf(view, 'local_server_stop')).map((c) => c.args), [
    { forget: false, minutes: 60 },
    { forget: false, minutes: null },
    { forget: true, minutes: null },
  ]);
  await view.close();
});

test('backups: switch, copy folder, reveal, back up now and every restore outcome', async () => {
  const files = [
    { path: 'C:\\data\\backups\\quillmar-2.tar.gz', at: new Date(2026, 2, 11, 3, 0).getTime() },
    { path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: new Date(2026, 2, 10, 3, 0).getTime() },
  ];
  const dir = 'C:\\data';
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: runningStatus({ dir, backups: { nightly: true, copyTo: 'D:\\usb', files, problem: null } }) },
      local_server_backups_set: { ok: null },
      reveal_folder: { ok: null },
      local_server_backup: { ok: 'C:\\data\\backups\\<b>quillmar-3</b>.tar.gz' },
      local_server_restore: [
        { error: 'start' },
        { error: '无法读取备份' },
        { error: '这个文件不可能是一份完整的备份，或者磁盘空间不够恢复它' },
        { error: '数据文件夹所在的磁盘空间不够恢复这份备份：至少需要 2202010 字节可用，现在只有 1572864 字节' },
        { error: '已取消恢复' },
        { ok: null },
      ],
    }),
    { clock: T0 },
  );
  const { page } = view;
  await servers(view);
  await page.waitForSelector('.backups');
  assert.equal(await page.locator('.backup-line').innerText(), '03:00 · 最近一次 03:00');
  assert.equal(await page.locator('.copy-line').innerText(), 'D:\\usb');

  await page.getByRole('switch', { name: '每晚备份' }).click();
  await page.getByRole('button', { name: '停止复制' }).click();
  await page.getByRole('button', { name: '在“文件”中显示' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'reveal_folder'));
  assert.deepEqual((await callsOf(view, 'local_server_backups_set')).map((c) => c.args), [
    { nightly: false, copyTo: 'D:\\usb' },
    { nightly: true, copyTo: null },
  ]);
  assert.deepEqual((await callsOf(view, 'reveal_folder'))[0].args, { path: 'C:\\data\\backups' });

  await page.getByRole('button', { name: '立即备份' }).click();
  await page.locator('.toast').waitFor();
  assert.equal(await toast(page), '已备份：C:\\data\\backups\\<b>quillmar-3</b>.tar.gz');
  assert.equal(await page.locator('.toast b').count(), 0, 'a path is text, never markup');

  const outcomes = [
    '那个备份没能启动,所以 Quillmar 已回到原样。试试另一个备份。',
    '那个备份打不开。试试另一个。',
    // A file with a hole is no backup; a sound one the disk has no room for is told as such, with the figures.
    '那个备份打不开。试试另一个。',
    '数据文件夹所在的磁盘空间不够恢复这个备份：至少需要 2.1 MB 可用空间，现在只有 1.5 MB。请先腾出空间，然后再试。',
    null,
    '已恢复 周二 03:00 的备份 · 之前的数据在 C:\\data 中。',
  ];
  for (const expected of outcomes) {
    await view.advanceUntil(() => !document.querySelector('.toast'), { step: 1000 });
    await page.getByRole('button', { name: '恢复…' }).click();
    await dialog(page).locator('select').waitFor();
    // The data from before stays beside the home, as the native question then says.
    assert.equal(
      await dialog(page).locator('p').first().innerText(),
      '这台PC上的 Quillmar 会回到那个备份:消息、文件和设置。它会停止一分钟。现在的数据会保留在旁边的数据文件夹里。',
    );
    if (expected?.startsWith('已恢复')) await dialog(page).locator('select').selectOption(files[1].path);
    await dialog(page).getByRole('button', { name: '恢复', exact: true }).click();
    await page.waitForSelector('dialog[open]', { state: 'detached' });
    if (expected === null) {
      await page.waitForTimeout(100);
      assert.equal(await page.locator('.toast').count(), 0, 'a declined restore shows nothing');
    } else {
      await page.locator('.toast').waitFor();
      assert.equal(await page.locator('.toast .toast-text').innerText(), expected);
    }
  }
  assert.deepEqual((await callsOf(view, 'local_server_restore')).map((c) => c.args.file), [...Array(5).fill(files[0].path), files[1].path]);
  // The restored line shows where the data from before is: the data folder.
  await page.locator('.toast').getByRole('button', { name: '在“文件”中显示' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.filter((c) => c.command === 'reveal_folder').length === 2);
  assert.deepEqual((await callsOf(view, 'reveal_folder'))[1].args, { path: dir });
  await view.close();
});

test('without backups restore is off and the reveal opens the data folder', async () => {
  const view = await openShell(env, 'prefs', prefsReplies({ reveal_folder: { ok: null } }));
  const { page } = view;
  await servers(view);
  assert.equal(await page.getByRole('button', { name: '恢复…' }).isDisabled(), true);
  assert.equal(await page.locator('.backup-line').innerText(), '还没有备份');
  await page.getByRole('button', { name: '在“文件”中显示' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'reveal_folder'));
  assert.deepEqual((await callsOf(view, 'reveal_folder'))[0].args, { path: runningStatus().dir });
  await view.close();
});

test('a failing home explains itself; its log button shows the data folder, where backend.log lies', async () => {
  const dir = '/home/ana/.local/share/com.pelda.quillmar/desktop-home';
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: runningStatus({ phase: 'failing', dir }) }, reveal_folder: { ok: null } }),
  );
  const { page } = view;
  await servers(view);
  await page.getByText('详细信息说明了原因：复制给帮助你的人，或查看日志。').waitFor();
  await page.getByRole('button', { name: '显示日志' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'reveal_folder'));
  assert.deepEqual((await callsOf(view, 'reveal_folder')).map((c) => c.args), [{ path: dir }]);
  await view.close();
});

test('reach: a failed turn-on shows its problem and the switch stays off; turning off asks first', async () => {
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_reach: [{ hold: true }, { ok: { ok: true, url: 'https://home.tail1234.ts.net' } }] }),
  );
  const { page } = view;
  await servers(view);
  const reach = page.getByRole('switch', { name: '从你的手机和队友那里访问' });
  await reach.click();
  await view.emit('local-server://reach', { stage: 'approve', url: 'https://login.example/x' });
  await page.getByText('Tailscale 要求在你的网络中开启 HTTPS。请在它的页面上开启：其余步骤会自动完成。').waitFor();
  assert.equal(await reach.isDisabled(), true, 'busy while the operation runs');
  await view.settle('local_server_reach', { ok: { ok: false, problem: { reason: 'https' } } });
  await page.getByText('从你的设备访问未能开启：你的 Tailscale 网络未开启 HTTPS。').waitFor();
  assert.equal(await page.locator('.reach-problem').getByRole('button', { name: '开启' }).count(), 1);
  assert.equal(await reach.getAttribute('aria-checked'), 'false');

  await view.emit('local-server://status', runningStatus({ reach: true, publicUrl: 'https://home.tail1234.ts.net' }));
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');
  await reach.click();
  assert.match(await dialog(page).innerText(), /手机和团队将无法访问。只有这台 PC 还能继续使用。 开启或关闭会让 Quillmar 短暂重启。/);
  await dialog(page).getByRole('button', { name: '关闭', exact: true }).last().click();
  await page.waitForFunction(() => window.__pageTest.record.calls.filter((c) => c.command === 'local_server_reach').length === 2);
  assert.deepEqual((await callsOf(view, 'local_server_reach')).map((c) => c.args), [{ on: true }, { on: false }]);
  await view.close();
});

test('erase: off without a destination or while changing; a held folder is explained in the dialog', async () => {
  for (const s of [runningStatus({ eraseTo: null }), runningStatus({ phase: 'starting' }), runningStatus({ phase: 'restarting' })]) {
    const off = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: s } }));
    await servers(off);
    assert.equal(await off.page.getByRole('button', { name: '清除并重新开始…' }).isDisabled(), true, s.phase);
    await off.close();
  }
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_erase: [{ error: 'held' }, { error: '无法移动' }, { error: 'move' }, { error: 'unfinished' }, { ok: 'D:\\erased-1' }],
    }),
  );
  const { page } = view;
  await servers(view);
  await page.getByRole('button', { name: '清除并重新开始…' }).click();
  assert.match(await dialog(page).innerText(), /数据会移到 C:\\Users\\ana\\AppData\\Roaming\\com\.pelda\.quillmar\\erased‑1773237600 并留在那里/);
  await dialog(page).getByRole('button', { name: '清除', exact: true }).click();
  await dialog(page).getByText('另一个 Quillmar 服务器正在使用它的文件夹，所以没有清除任何内容。请先停止那个服务器，然后再试一次。').waitFor();
  await dialog(page).getByRole('button', { name: '清除', exact: true }).click();
  await dialog(page).getByText('出了点问题，请重试。').waitFor();
  // Nothing moved stays moved, or part of it does until the next launch finishes the erase.
  const home = 'C:\\Users\\ana\\AppData\\Roaming\\com.pelda.quillmar\\desktop-home';
  await dialog(page).getByRole('button', { name: '清除', exact: true }).click();
  await dialog(page).getByText(`无法移动数据，所以没有清除任何内容，数据仍在 ${home} 中。在你再次启动它之前，它会保持停止。`).waitFor();
  await dialog(page).getByRole('button', { name: '清除', exact: true }).click();
  await dialog(page).getByText(`清除中途停止，已移动的内容也没能放回。下次打开 Quillmar 时会完成清除；所有数据都还在 ${home} 中。`).waitFor();
  await dialog(page).getByRole('button', { name: '清除', exact: true }).click();
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  assert.equal(await toast(page), '已清除。旧数据在 D:\\erased-1 中。');
  await view.close();
});

test('the keep-running list shows only open-at-login, and its fix turns it on', async () => {
  const view = await openShell(env, 'prefs', prefsReplies({ autostart_get: [{ ok: false }], autostart_set: { ok: null } }));
  const { page } = view;
  await servers(view);
  await page.locator('.keep-row').first().waitFor();
  assert.deepEqual(await page.$$eval('.keep-row', (els) => els.map((e) => e.dataset.item)), ['login']);
  assert.match(await page.locator('.keep').innerText(), /登录时打开\s*尚未设置/);
  await page.locator('.keep-row').getByRole('button', { name: '打开' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'autostart_set'));
  assert.deepEqual((await callsOf(view, 'autostart_set'))[0].args, { on: true });
  await view.close();
});

test('at the smallest window the erase dialog wraps a long data path instead of scrolling sideways', async () => {
  const eraseTo = '/home/ana-maria-with-a-rather-long-name/.local/share/com.pelda.quillmar/erased-desktop-home-1773237600';
  const view = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: runningStatus({ eraseTo }) } }), {
    viewport: { width: 720, height: 540 },
    storage: { 'tandrel.desktop.prefsTab': '"servers"' },
  });
  const { page } = view;
  await page.getByRole('button', { name: '清除并重新开始…' }).click();
  await dialog(page).waitFor();
  const widths = await page.evaluate(() => {
    const d = document.querySelector('dialog[open]');
    return { dialog: [d.scrollWidth, d.clientWidth], right: d.getBoundingClientRect().right, page: document.documentElement.scrollWidth };
  });
  assert.ok(widths.dialog[0] <= widths.dialog[1], `the dialog scrolls sideways: ${widths.dialog}`);
  assert.ok(widths.right <= 720 && widths.page <= 720, JSON.stringify(widths));
  assert.match(await dialog(page).innerText(), /erased‑desktop‑home‑1773237600/);
  await view.close();
});

test('at the smallest window the tab bar keeps one height on every tab', async () => {
  const view = await openShell(env, 'prefs', prefsReplies(), { viewport: { width: 720, height: 540 } });
  const { page } = view;
  const bars = [];
  for (const tab of ['general', 'servers', 'updates']) {
    await page.locator(`[data-tab=${tab}]`).click();
    await page.waitForSelector(`[data-tab=${tab}][aria-current=page]`);
    bars.push(await page.evaluate(() => [document.querySelector('.sidebar').offsetHeight, document.querySelector('.tab.active').offsetHeight]));
  }
  assert.deepEqual(bars.map(([bar]) => bar), Array(3).fill(bars[0][0]), `bar heights ${JSON.stringify(bars)}`);
  assert.deepEqual(bars.map(([, tab]) => tab), Array(3).fill(bars[0][1]), `tab heights ${JSON.stringify(bars)}`);
  assert.ok(bars[0][0] < 100, `a tab bar of ${bars[0][0]} px`);
  await view.close();
});

test('a stopped home shows its card with Start; a failing Start is a toast', async () => {
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: status({ installed: 'app', owner: true, phase: 'stopped', eraseTo: 'C:\\x\\erased-1' }) },
      servers_get: { ok: { current: null, servers: [] } },
      local_server_start: { error: '这台电脑上还没有设置服务' },
    }),
  );
  const { page } = view;
  await servers(view);
  assert.match(await page.locator('.local-card').innerText(), /未在这里运行。数据仍在 C:\\Users\\ana/);
  await page.getByRole('button', { name: '在这里启动' }).click();
  await page.locator('.toast').waitFor();
  assert.equal(await toast(page), '出了点问题，请重试。');
  await view.close();
});

test('opened during work on the home, the window shows it busy until the work ends', async () => {
  const files = [{ path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: T0 - 3_600_000 }];
  const stopped = { installed: 'app', owner: true, phase: 'stopped', eraseTo: 'C:\\x\\erased-1' };
  const cases = [
    {
      name: 'a backup of the running home',
      during: runningStatus({ phase: 'stopped', work: 'backup', backups: { nightly: true, copyTo: null, files, problem: null } }),
      // Its end comes before the home is up again.
      after: runningStatus({ phase: 'stopped', backups: { nightly: true, copyTo: null, files, problem: null } }),
      spinning: '立即备份',
      off: ['启动', '恢复…', '清除并重新开始…', '停止在这里运行…'],
    },
    {
      name: 'a restore of a stopped home, begun in another window',
      during: status({ ...stopped, work: 'restore' }),
      after: status(stopped),
      spinning: null,
      off: ['在这里启动', '清除并重新开始…'],
    },
  ];
  for (const c of cases) {
    const view = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: c.during } }), { clock: T0 });
    const { page } = view;
    await servers(view);
    await page.locator('[data-tab=servers] .spinner').waitFor();
    for (const name of c.off) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, `${c.name}: ${name}`);
    if (c.spinning) assert.equal(await page.getByRole('button', { name: c.spinning }).getAttribute('aria-busy'), 'true', c.name);

    await view.emit('local-server://status', c.after);
    await page.waitForSelector('[data-tab=servers] .spinner', { state: 'detached' });
    for (const name of c.off) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), false, `${c.name}, after: ${name}`);
    await view.close();
  }
});

test('while the local server finishes what its last run left, the card says why; a stop or start goes, other work waits', async () => {
  const backups = { nightly: true, copyTo: null, files: [{ path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: T0 - 3_600_000 }], problem: null };
  const cases = [
    {
      name: 'a start waiting for it',
      during: runningStatus({ phase: 'starting', work: 'settle', backups }),
      after: runningStatus({ phase: 'starting', backups }),
      says: '本机服务正在收尾上次运行留下的工作，完成后会自动打开。',
      on: ['停止', '停止在这里运行…'],
      off: ['重启', '立即备份', '恢复…', '清除并重新开始…'],
      // Asked through its confirmation, answered at once.
      ask: async (page) => {
        await page.getByRole('button', { name: '停止', exact: true }).click();
        await dialog(page).getByRole('button', { name: '停止，直到我启动' }).click();
      },
      call: ['local_server_stop', { forget: false, minutes: null }],
    },
    {
      name: 'a held home while the launch waits for it',
      during: runningStatus({ phase: 'stopped', held: true, work: 'settle', backups }),
      after: runningStatus({ phase: 'stopped', held: true, backups }),
      says: '本机服务正在收尾上次运行留下的工作，请等它完成后再试。',
      on: ['启动', '停止在这里运行…'],
      off: ['立即备份', '恢复…', '清除并重新开始…'],
      ask: (page) => page.getByRole('button', { name: '启动', exact: true }).click(),
      call: ['local_server_start', undefined],
    },
    {
      name: 'a stopped home while the launch waits for it',
      during: runningStatus({ phase: 'stopped', work: 'settle', backups }),
      after: runningStatus({ phase: 'stopped', backups }),
      says: '本机服务正在收尾上次运行留下的工作，请等它完成后再试。',
      on: ['启动', '停止在这里运行…'],
      off: ['立即备份', '恢复…', '清除并重新开始…'],
      ask: (page) => page.getByRole('button', { name: '启动', exact: true }).click(),
      call: ['local_server_start', undefined],
    },
    {
      name: 'a home no longer set to run, on the stopped card',
      during: status({ installed: 'app', owner: true, phase: 'stopped', eraseTo: 'C:\\x\\erased-1', work: 'settle' }),
      after: status({ installed: 'app', owner: true, phase: 'stopped', eraseTo: 'C:\\x\\erased-1' }),
      says: '本机服务正在收尾上次运行留下的工作，请等它完成后再试。',
      on: ['在这里启动'],
      off: ['清除并重新开始…'],
      ask: (page) => page.getByRole('button', { name: '在这里启动', exact: true }).click(),
      call: ['local_server_start', undefined],
    },
    {
      name: 'a running home',
      during: runningStatus({ phase: 'running', work: 'settle', backups }),
      after: runningStatus({ phase: 'running', backups }),
      says: '本机服务正在收尾上次运行留下的工作，请等它完成后再试。',
      on: ['停止', '停止在这里运行…'],
      off: ['重启', '立即备份', '恢复…', '清除并重新开始…'],
      ask: async (page) => {
        await page.getByRole('button', { name: '停止', exact: true }).click();
        await dialog(page).getByRole('button', { name: '停止 1 小时' }).click();
      },
      call: ['local_server_stop', { forget: false, minutes: 60 }],
    },
    {
      name: 'a failing home',
      during: runningStatus({ phase: 'failing', failure: 'launch', work: 'settle', backups }),
      after: runningStatus({ phase: 'failing', failure: 'launch', backups }),
      says: '本机服务正在收尾上次运行留下的工作，请等它完成后再试。',
      on: ['启动', '停止在这里运行…'],
      off: ['立即备份', '恢复…', '清除并重新开始…'],
      ask: async (page) => {
        await page.getByRole('button', { name: '停止在这里运行…', exact: true }).click();
        await dialog(page).getByRole('button', { name: '停止', exact: true }).click();
      },
      call: ['local_server_stop', { forget: true, minutes: null }],
    },
  ];
  for (const c of cases) {
    const view = await openShell(
      env,
      'prefs',
      prefsReplies({ local_server_status: { ok: c.during }, local_server_stop: { ok: null }, local_server_start: { ok: null } }),
      { clock: T0 },
    );
    const { page } = view;
    await servers(view);
    const line = page.locator('.local-card .open-wait');
    await line.waitFor().catch((error) => assert.fail(`${c.name}: the card never says why it waits (${error.message.split('\n')[0]})`));
    assert.equal(await line.innerText(), c.says, c.name);
    for (const name of c.on) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), false, `${c.name}: ${name}`);
    for (const name of c.off) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, `${c.name}: ${name}`);
    await c.ask(page);
    const [command, args] = c.call;
    let calls = [];
    for (let i = 0; i < 500 && !calls.length; i += 1) {
      calls = await callsOf(view, command);
      if (!calls.length) await page.waitForTimeout(10);
    }
    assert.equal(calls.length, 1, `${c.name}: ${command}`);
    if (args) assert.deepEqual(calls[0].args, args, c.name);

    await view.emit('local-server://status', c.after);
    await line.waitFor({ state: 'detached' });
    await view.close();
  }
});

// The native side's statuses around a Start pressed on a held home that
// finishes what its last run left: the start waits for the settle's end,
// and a Stop meanwhile calls it off and holds the home again.
test('a start asked while a held home settles shows as waiting for it; a stop then shows it held and settling again', async () => {
  const backups = { nightly: true, copyTo: null, files: [{ path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: T0 - 3_600_000 }], problem: null };
  const heldSettling = runningStatus({ phase: 'stopped', held: true, work: 'settle', backups });
  const heldSays = '本机服务正在收尾上次运行留下的工作，请等它完成后再试。';
  const steps = [
    {
      name: 'held while it settles',
      status: heldSettling,
      chip: '已停止，直到你启动',
      says: heldSays,
      on: ['启动', '停止在这里运行…'],
      off: ['立即备份', '恢复…', '清除并重新开始…'],
      act: (page) => page.getByRole('button', { name: '启动', exact: true }).click(),
      calls: { local_server_start: [{}], local_server_stop: [] },
    },
    {
      name: 'the start waits for the settle',
      status: runningStatus({ phase: 'starting', work: 'settle', backups }),
      chip: '正在启动',
      says: '本机服务正在收尾上次运行留下的工作，完成后会自动打开。',
      on: ['停止', '停止在这里运行…'],
      off: ['重启', '立即备份', '恢复…', '清除并重新开始…'],
      act: async (page) => {
        await page.getByRole('button', { name: '停止', exact: true }).click();
        await dialog(page).getByRole('button', { name: '停止，直到我启动' }).click();
      },
      calls: { local_server_start: [{}], local_server_stop: [{ forget: false, minutes: null }] },
    },
    {
      name: 'stopped during the wait, held as asked while the settle goes on',
      status: heldSettling,
      chip: '已停止，直到你启动',
      says: heldSays,
      on: ['启动', '停止在这里运行…'],
      off: ['立即备份', '恢复…', '清除并重新开始…'],
    },
    {
      name: 'the settle ended',
      status: runningStatus({ phase: 'stopped', held: true, backups }),
      chip: '已停止，直到你启动',
      says: null,
      on: ['启动', '恢复…', '清除并重新开始…', '停止在这里运行…'],
      off: ['立即备份'],
    },
  ];
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: steps[0].status }, local_server_start: { ok: null }, local_server_stop: { ok: null } }),
    { clock: T0 },
  );
  const { page } = view;
  await servers(view);
  const line = page.locator('.local-card .open-wait');
  const chip = page.locator('.local-card .chip').first();
  const argsOf = async (command) => (await callsOf(view, command)).map((c) => c.args);
  for (const [i, step] of steps.entries()) {
    // The first is the status the window opens with.
    if (i > 0) await view.emit('local-server://status', step.status);
    const never = (what) => (error) => assert.fail(`${step.name}: ${what} (${error.message.split('\n')[0]})`);
    await chip.filter({ hasText: step.chip }).waitFor().catch(never(`the chip never says ${step.chip}`));
    if (step.says === null) await line.waitFor({ state: 'detached' }).catch(never('the line stays'));
    else {
      await line.filter({ hasText: step.says }).waitFor().catch(never(`the line never says ${step.says}`));
      assert.equal(await line.innerText(), step.says, step.name);
    }
    for (const name of step.on) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), false, `${step.name}: ${name}`);
    for (const name of step.off) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, `${step.name}: ${name}`);
    if (!step.act) continue;
    await step.act(page);
    const asked = Object.values(step.calls).flat().length;
    await until(view, ([commands, n]) => window.__pageTest.record.calls.filter((c) => commands.includes(c.command)).length === n, [Object.keys(step.calls), asked]);
    for (const [command, args] of Object.entries(step.calls)) assert.deepEqual(await argsOf(command), args, `${step.name}: ${command}`);
  }
  await view.close();
});

test('general: the launch switch puts itself back on failure; notifications are stored', async () => {
  const view = await openShell(env, 'prefs', prefsReplies({ autostart_set: { error: 'nope' }, notify_site_set: { ok: null } }));
  const { page } = view;
  const launch = page.getByRole('switch', { name: '登录时打开' });
  await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
  await launch.click();
  await page.locator('.toast').waitFor();
  assert.equal(await launch.getAttribute('aria-checked'), 'false');
  await page.getByRole('switch', { name: '有消息和请求时通知我' }).click();
  await page.waitForFunction(() => localStorage.getItem('tandrel.desktop.notifySite') === 'false');
  assert.deepEqual((await callsOf(view, 'notify_site_set'))[0].args, { on: false });
  // the tray follows the status: off with the default one, on once it runs
  assert.deepEqual((await callsOf(view, 'tray_visible')).map((c) => c.args), [{ show: false }, { show: true }]);
  await view.close();
});

test('a language chosen in preferences switches an open welcome window', async () => {
  const welcome = await openShell(env, 'welcome', welcomeReplies());
  await welcome.page.waitForSelector('main.screen-choose');
  assert.equal(await welcome.page.locator('main h1').innerText(), '你的工作区要放在哪里？');
  const prefs = await openShell(env, 'prefs', prefsReplies(), { storage: undefined, locale: null });
  await prefs.page.locator('#language').selectOption('de');
  await welcome.page.waitForFunction(() => document.querySelector('main h1').textContent === 'Wo soll dein Arbeitsbereich leben?');
  assert.equal(await welcome.page.evaluate(() => document.documentElement.lang), 'de');
  // each window takes up the language on its own: the preferences need not be first
  await prefs.page.waitForFunction(() => document.querySelector('[data-tab=general]').textContent === 'Allgemein');
  await prefs.close();
  await welcome.close();
});

test('a Linux engine reaches Tailscale from a terminal, with a command to copy; the computer is still a PC', async () => {
  const view = await openShell(env, 'prefs', prefsReplies({ tailscale_status: { ok: { state: 'off' } } }), {
    userAgent: LINUX_UA,
    clock: T0,
  });
  const { page } = view;
  await servers(view);
  await page.getByText('Tailscale 未连接。请在终端中连接：').waitFor();
  assert.equal(await page.locator('.reach-row code').innerText(), 'sudo tailscale up');
  assert.match(await page.locator('.local-card').innerText(), /这台 PC 上的 Quillmar/);
  await view.pauseClock();
  await page.getByRole('button', { name: '复制', exact: true }).click();
  await page.getByRole('button', { name: '已复制', exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'sudo tailscale up');
  await view.advanceUntil(page.getByRole('button', { name: '复制', exact: true }), { step: 500, notBefore: 2000, within: 2000 });
  await view.close();
  const windows = await openShell(env, 'prefs', prefsReplies({ tailscale_status: { ok: { state: 'off' } } }));
  await servers(windows);
  await windows.page.getByText('Tailscale 未连接。请通过时钟旁的图标连接。').waitFor();
  await windows.close();
});

// The native side's refusals: another program holds the home's folder, or
// another piece of work runs (the head, the work's name, the tail).
const FOLDER_HELD = '另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。';
const busySentence = (work) => `本机服务正在${work}，请等它完成后再试。`;

test('a backup keeps its busy sign and keeps the other controls off across tab switches, until its answer', async () => {
  const files = [{ path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: new Date(2026, 2, 10, 3, 0).getTime() }];
  const backups = { nightly: false, copyTo: null, files, problem: null };
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: runningStatus({ backups }) },
      local_server_backup: { hold: true },
    }),
    { locale: 'en' },
  );
  const { page } = view;
  await servers(view);
  const backUp = page.getByRole('button', { name: 'Back up now' });
  await backUp.click();
  // The native side stops the home for the archive.
  await view.emit('local-server://status', runningStatus({ phase: 'stopped', backups }));
  await page.getByRole('button', { name: 'Start', exact: true }).waitFor();
  const controls = async () => ({
    backupBusy: await backUp.getAttribute('aria-busy'),
    tabBusy: await page.locator('[data-tab=servers] .spinner').count(),
    off: await Promise.all(
      ['Back up now', 'Restore…', 'Start', 'Erase and start over…', 'Stop running here…'].map((name) =>
        page.getByRole('button', { name, exact: true }).isDisabled(),
      ),
    ),
  });
  const working = { backupBusy: 'true', tabBusy: 1, off: [true, true, true, true, true] };
  assert.deepEqual(await controls(), working, 'while the backup runs');
  for (const round of [1, 2]) {
    await page.locator('[data-tab=general]').click();
    await page.waitForSelector('[data-tab=general][aria-current=page]');
    assert.equal(await page.locator('[data-tab=servers] .spinner').count(), 1, `the general tab still shows the work, round ${round}`);
    await servers(view);
    await page.getByRole('button', { name: 'Back up now' }).waitFor();
    assert.deepEqual(await controls(), working, `back on the servers tab, round ${round}`);
  }
  assert.equal(await view.settle('local_server_backup', { ok: 'C:\\data\\backups\\quillmar-2.tar.gz' }), true);
  await page.locator('.toast').waitFor();
  assert.equal(await toast(page), 'Backed up: C:\\data\\backups\\quillmar-2.tar.gz');
  await page.waitForFunction(() => !document.querySelector('[aria-busy=true]'));
  const after = await controls();
  assert.deepEqual(after.off.slice(1), [false, false, false, false], 'the answer lets the other controls act again');
  assert.equal(after.tabBusy, 0);
  assert.equal((await callsOf(view, 'local_server_backup')).length, 1);
  await view.close();
});

test('refusals read as what they are: work in progress, or another program on the folder', async () => {
  const files = [{ path: 'C:\\data\\backups\\quillmar-1.tar.gz', at: new Date(2026, 2, 10, 3, 0).getTime() }];
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: runningStatus({ backups: { nightly: false, copyTo: null, files, problem: null } }) },
      local_server_backup: [
        { error: busySentence('恢复备份') },
        { error: FOLDER_HELD },
        { error: busySentence('搬新家') },
        { error: busySentence('保存设置') },
      ],
      local_server_restore: [{ error: FOLDER_HELD }, { error: busySentence('导出搬家包') }],
      local_server_stop: [{ error: FOLDER_HELD }, { error: busySentence('导入搬家包') }],
      local_server_erase: [{ error: busySentence('备份') }, { error: FOLDER_HELD }],
    }),
    { locale: 'en', clock: T0 },
  );
  const { page } = view;
  await servers(view);
  const held = 'Another Quillmar server is using its folder, so nothing was changed. Stop that server first, then try again.';
  const nextToast = async () => {
    await page.locator('.toast').waitFor();
    const text = await toast(page);
    await view.advanceUntil(() => !document.querySelector('.toast'), { step: 1000 });
    return text;
  };
  // A dialog that stays open says the refusal inside it, with no toast.
  const inDialog = async () => {
    const alert = dialog(page).getByRole('alert');
    await alert.waitFor();
    assert.equal(await page.locator('.toast').count(), 0, 'a toast under the dialog');
    return alert.innerText();
  };
  const cases = [
    ['backup while a restore runs', () => page.getByRole('button', { name: 'Back up now' }).click(), 'The local server is restoring a backup. Try again once it’s done.'],
    ['backup on a held folder', () => page.getByRole('button', { name: 'Back up now' }).click(), held],
    ['backup while unnamed work runs', () => page.getByRole('button', { name: 'Back up now' }).click(), 'The local server is busy. Try again once it’s done.'],
    ['backup while another window saves the settings', () => page.getByRole('button', { name: 'Back up now' }).click(),
      'The local server is saving its settings, perhaps in another Quillmar window; try again in a moment.'],
    ['restore on a held folder', async () => {
      await page.getByRole('button', { name: 'Restore…' }).click();
      await dialog(page).getByRole('button', { name: 'Restore', exact: true }).click();
    }, held],
    ['restore while an export runs', async () => {
      await page.getByRole('button', { name: 'Restore…' }).click();
      await dialog(page).getByRole('button', { name: 'Restore', exact: true }).click();
    }, 'The local server is exporting a move package. Try again once it’s done.'],
    ['hold on a held folder', async () => {
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
      await dialog(page).getByRole('button', { name: 'Stop until I start it' }).click();
    }, held, inDialog],
    ['stop here while an import runs', async () => {
      await page.keyboard.press('Escape');
      await page.waitForSelector('dialog[open]', { state: 'detached' });
      await page.getByRole('button', { name: 'Stop running here…' }).click();
      await dialog(page).getByRole('button', { name: 'Stop', exact: true }).click();
    }, 'The local server is importing a move package. Try again once it’s done.', inDialog],
  ];
  for (const [name, act, expected, said = nextToast] of cases) {
    await act();
    assert.equal(await said(), expected, name);
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  await page.getByRole('button', { name: 'Erase and start over…' }).click();
  await dialog(page).getByRole('button', { name: 'Erase', exact: true }).click();
  await dialog(page).getByText('The local server is backing up. Try again once it’s done.').waitFor();
  await dialog(page).getByRole('button', { name: 'Erase', exact: true }).click();
  await dialog(page).getByText('Another Quillmar server is using its folder, so nothing was erased. Stop that server first, then try again.').waitFor();
  assert.equal(await page.locator('[aria-busy=true]').count(), 0, 'every refusal ends the work it began');
  await view.close();
});

test('a home that cannot start because another program runs it from the folder says so, not the log', async () => {
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: runningStatus({ phase: 'failing', heldElsewhere: true }) } }),
  );
  const { page } = view;
  await servers(view);
  await page.getByText('另一个 Quillmar 程序正在从同一个文件夹运行这个服务器，所以这里无法启动。请先在那里停止它，再在这里启动。').waitFor();
  assert.equal(await page.locator('.local-card .chip').first().innerText(), '无法启动');
  assert.equal(await page.getByText('详细信息说明了原因：复制给帮助你的人，或查看日志。').count(), 0);
  assert.equal(await page.getByRole('button', { name: '显示日志' }).count(), 0);
  await view.close();
});

test('a home that failed after it began starting says why in the user’s language, naming the files', async () => {
  const cases = [
    [{ failure: 'log', failureAt: ['/data/backend.log'] }, 'Quillmar 无法使用服务器的日志文件 /data/backend.log：它必须是 Quillmar 可以写入并清空的文件，不能是文件夹、管道或设备。请修复它或把它移走，然后再启动。'],
    [{ failure: 'ownerKey', failureAt: ['/data/owner-key'] }, '它的所有者密钥文件 /data/owner-key 已损坏，所以无法启动。请从备份恢复，或清除后重新开始。'],
    [{ failure: 'stateBusy', failureAt: [] }, '另一个 Quillmar 程序一直占用着设置，所以无法记录它正在运行，它已停止。请再启动一次。'],
    [{ failure: 'stateLock', failureAt: ['/config/state.lock'] }, 'Quillmar 无法使用设置的锁文件 /config/state.lock：它必须是 Quillmar 可以写入的文件，不能是链接或文件夹。请把它移走，然后再启动。'],
    [{ failure: 'live', failureAt: [] }, '它已启动，但无法打开它的窗口，所以它已停止。请再启动一次。'],
    // A lock file that is a plain file the program may not write fits it too.
    [
      { failure: 'folderLock', failureAt: ['/data/backend.lock'] },
      'Quillmar 无法使用数据文件夹的锁文件 /data/backend.lock：它必须是一个 Quillmar 可以写入的普通文件，不能是链接、文件夹或其他东西。请把它移走，然后再启动。',
    ],
    [
      { failure: 'erase', failureAt: ['/data/home', '/data/erased-1700000000/home'] },
      '一次没有做完的清除挡住了它：/data/home 中的服务器要移到 /data/erased-1700000000/home，但那里已经有一个。没有移动任何内容。请把其中一个移到别处，然后再启动。',
    ],
    // The configuration folder's disk is said as that folder's, never as the data folder's.
    [{ failure: 'configReadOnly', failureAt: ['/config'] }, 'Quillmar 的配置文件夹 /config 所在的磁盘是只读的，所以它无法启动。请让这个磁盘恢复可写，然后再启动。'],
    [{ failure: 'configFull', failureAt: ['/config'] }, 'Quillmar 的配置文件夹 /config 所在的磁盘已满，所以它无法启动。请在这个磁盘上腾出空间，然后再启动。'],
    [
      { failure: 'configReadOnly', failureAt: ['/config'] },
      'The disk of Quillmar’s configuration folder /config is read-only, so it can’t start. Make the disk writable again, then start again.',
      'en',
    ],
    [
      { failure: 'configFull', failureAt: ['/config'] },
      'The disk of Quillmar’s configuration folder /config is full, so it can’t start. Free up space on that disk, then start again.',
      'en',
    ],
    // A folder that could not be made: where it goes, then the folder itself.
    [
      { failure: 'readOnly', failureAt: ['/home/ana', '/home/ana/data'] },
      '无法创建它的数据文件夹 /home/ana/data：要创建它的位置 /home/ana 所在的磁盘是只读的，所以它无法启动。请让这个磁盘恢复可写，然后再启动。',
    ],
    [
      { failure: 'disk', failureAt: ['/home/ana', '/home/ana/data'] },
      'Its data folder /home/ana/data can’t be made: the disk of /home/ana, where it goes, is full, so it can’t start. Free up space on that disk, then start again.',
      'en',
    ],
    [
      { failure: 'configFull', failureAt: ['/home/ana', '/home/ana/.config/Quillmar'] },
      '无法创建 Quillmar 的配置文件夹 /home/ana/.config/Quillmar：要创建它的位置 /home/ana 所在的磁盘已满，所以它无法启动。请在这个磁盘上腾出空间，然后再启动。',
    ],
    [
      { failure: 'configReadOnly', failureAt: ['/home/ana', '/home/ana/.config/Quillmar'] },
      'Quillmar’s configuration folder /home/ana/.config/Quillmar can’t be made: the disk of /home/ana, where it goes, is read-only, so it can’t start. Make the disk writable again, then start again.',
      'en',
    ],
  ];
  for (const [fields, sentence, locale = 'zh-Hans'] of cases) {
    const view = await openShell(
      env,
      'prefs',
      prefsReplies({ local_server_status: { ok: runningStatus({ phase: 'failing', ...fields }) } }),
      { locale },
    );
    const { page } = view;
    await servers(view);
    await page
      .locator('.failure-why')
      .waitFor()
      .catch((error) => assert.fail(`${fields.failure} ${fields.failureAt}: no sentence (${error.message.split('\n')[0]})`));
    assert.equal(await page.locator('.failure-why').innerText(), sentence, `${fields.failure} ${fields.failureAt}`);
    // The details and the log stay for whoever helps.
    const details = locale === 'en' ? 'The details tell why: copy them for whoever helps you, or look at the logs.' : '详细信息说明了原因：复制给帮助你的人，或查看日志。';
    await page.getByText(details).waitFor();
    await view.close();
  }
  // A cause without a sentence of its own shows only the way to the details.
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: runningStatus({ phase: 'failing', failure: 'launch', failureAt: [] }) } }),
  );
  await servers(view);
  await view.page.getByText('详细信息说明了原因：复制给帮助你的人，或查看日志。').waitFor();
  assert.equal(await view.page.locator('.failure-why').count(), 0);
  await view.close();
});

// The middle of the toast as the window draws it (its rounded corners and
// shadow show what lies behind it, so they are left out).
const toastPixels = async (page) => {
  const box = await page.locator('.toast').boundingBox();
  return page.screenshot({ clip: { x: box.x + 12, y: box.y + 6, width: box.width - 24, height: box.height - 12 }, animations: 'disabled' });
};

test('a toast showing when a dialog opens is drawn above the dialog’s backdrop', async () => {
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: runningStatus() }, local_server_restart: { error: 'no' } }),
    { clock: T0 },
  );
  const { page } = view;
  await servers(view);
  await view.pauseClock();
  await page.getByRole('button', { name: '重启', exact: true }).click();
  await page.locator('.toast').waitFor();
  const alone = await toastPixels(page);
  // The put-back notice opens as a modal dialog while the toast still shows.
  await view.emit('local-server://status', runningStatus({ putBack: { at: 1 } }));
  // The dialog opens in an effect, which waits for the page's clock; far
  // less of it than the toast lasts.
  await view.advanceUntil('dialog[open]', { step: 50, within: 1000 });
  assert.equal(await toast(page), '出了点问题，请重试。');
  assert.ok((await toastPixels(page)).equals(alone), 'the toast is under the dialog’s backdrop');
  await view.close();
});

// The native refusals at a file or folder that cannot be written: the head,
// the path, the tail (a folder that cannot be made: the folder, then where it
// goes); a verb that changes the saved wish to run the home adds that nothing
// of it was saved.
const DATA_IN = '/home/ana/My Data';
const DATA = `${DATA_IN}/<b>home</b>`;
const LOCK = `${DATA}/backend.lock`;
const CONFIG_IN = '/home/ana/.config';
const CONFIG = `${CONFIG_IN}/Quillmar`;
const NOT_SAVED = '这次的更改没有保存。';
const NATIVE = {
  lockKind: `数据文件夹的锁文件 ${LOCK} 无法使用：它必须是一个可以写入的普通文件，不能是链接、文件夹或其他种类的文件。请把它移走后再试。${NOT_SAVED}`,
  lockReadOnly: `数据文件夹的锁文件 ${LOCK} 无法写入：数据文件夹所在的磁盘是只读的。请让它可以写入后再试。${NOT_SAVED}`,
  stateLock: `设置的锁文件 ${CONFIG}/state.lock 无法使用：它必须是一个可以写入的普通文件，不能是链接或文件夹。请把它移走后再试。`,
  dataReadOnly: `数据文件夹 ${DATA} 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。`,
  dataFull: `数据文件夹 ${DATA} 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。`,
  configReadOnly: `配置文件夹 ${CONFIG} 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。`,
  configFull: `配置文件夹 ${CONFIG} 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。`,
  dataUnmadeReadOnly: `数据文件夹 ${DATA} 无法创建：要创建它的位置 ${DATA_IN} 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。`,
  dataUnmadeFull: `数据文件夹 ${DATA} 无法创建：要创建它的位置 ${DATA_IN} 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。`,
  configUnmadeReadOnly: `配置文件夹 ${CONFIG} 无法创建：要创建它的位置 ${CONFIG_IN} 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。`,
  configUnmadeFull: `配置文件夹 ${CONFIG} 无法创建：要创建它的位置 ${CONFIG_IN} 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。`,
};
const SAID = {
  lockKind: `Quillmar can’t use the data folder’s lock file ${LOCK}: it must be a plain file Quillmar can write, not a link, a folder or anything else. Nothing was changed. Move it away, then try again.`,
  lockReadOnly: `The data folder’s lock file ${LOCK} can’t be written: the disk of the data folder is read-only. Nothing was changed. Make the disk writable again, then try again.`,
  stateLock: `Quillmar can’t use the settings lock file ${CONFIG}/state.lock: it must be a file Quillmar can write, not a link or a folder. Nothing was changed. Move it away, then try again.`,
  dataReadOnly: `The disk of the data folder ${DATA} is read-only, so nothing was changed. Make the disk writable again, then try again.`,
  dataFull: `The disk of the data folder ${DATA} is full, so nothing was changed. Free up space on that disk, then try again.`,
  configReadOnly: `The disk of the configuration folder ${CONFIG} is read-only, so nothing was changed. Make the disk writable again, then try again.`,
  configFull: `The disk of the configuration folder ${CONFIG} is full, so nothing was changed. Free up space on that disk, then try again.`,
  dataUnmadeFull: `The data folder ${DATA} can’t be made: the disk of ${DATA_IN}, where it goes, is full, so nothing was changed. Free up space on that disk, then try again.`,
  configUnmadeReadOnly: `The configuration folder ${CONFIG} can’t be made: the disk of ${CONFIG_IN}, where it goes, is read-only, so nothing was changed. Make the disk writable again, then try again.`,
  configUnmadeFull: `The configuration folder ${CONFIG} can’t be made: the disk of ${CONFIG_IN}, where it goes, is full, so nothing was changed. Free up space on that disk, then try again.`,
};
// The same, in Chinese.
const SAID_ZH = {
  dataUnmadeReadOnly: `无法创建数据文件夹 ${DATA}：要创建它的位置 ${DATA_IN} 所在的磁盘是只读的，所以没有改动任何内容。请让这个磁盘恢复可写，然后再试一次。`,
  dataReadOnly: `数据文件夹 ${DATA} 所在的磁盘是只读的，所以没有改动任何内容。请让这个磁盘恢复可写，然后再试一次。`,
};

test('a verb refused at a file or folder that cannot be written names it and says nothing was changed', async () => {
  const files = [{ path: `${DATA}/backups/quillmar-1.tar.gz`, at: new Date(2026, 2, 10, 3, 0).getTime() }];
  const backups = { nightly: false, copyTo: null, files, problem: null };
  const homes = [
    {
      name: 'a running home',
      status: runningStatus({ dir: DATA, backups }),
      replies: {
        local_server_backup: [{ error: NATIVE.dataFull }, { error: NATIVE.dataReadOnly }, { error: NATIVE.dataUnmadeFull }],
        local_server_restore: [{ error: NATIVE.dataReadOnly }],
        local_server_restart: [{ error: NATIVE.configReadOnly }, { error: NATIVE.configUnmadeReadOnly }],
        local_server_stop: [
          { error: NATIVE.lockReadOnly },
          { error: NATIVE.configReadOnly },
          { error: NATIVE.configFull },
          { error: NATIVE.configUnmadeFull },
        ],
      },
      cases: [
        // [name, act, what is said, the dialog that stays open with it (its button)]
        ['back up now on a full data disk', (page) => page.getByRole('button', { name: 'Back up now' }).click(), SAID.dataFull, null],
        ['back up now on a read-only data disk', (page) => page.getByRole('button', { name: 'Back up now' }).click(), SAID.dataReadOnly, null],
        ['restore on a read-only data disk', async (page) => {
          await page.getByRole('button', { name: 'Restore…' }).click();
          await dialog(page).getByRole('button', { name: 'Restore', exact: true }).click();
        }, SAID.dataReadOnly, null],
        ['restart on a read-only configuration disk', (page) => page.getByRole('button', { name: 'Restart', exact: true }).click(), SAID.configReadOnly, null],
        ['hold on a read-only data disk', async (page) => {
          await page.getByRole('button', { name: 'Stop', exact: true }).click();
          await dialog(page).getByRole('button', { name: 'Stop until I start it' }).click();
        }, SAID.lockReadOnly, 'Stop until I start it'],
        ['hold for an hour on a read-only configuration disk', async (page) => {
          await page.getByRole('button', { name: 'Stop', exact: true }).click();
          await dialog(page).getByRole('button', { name: 'Stop for 1 hour' }).click();
        }, SAID.configReadOnly, 'Stop for 1 hour'],
        ['hold on a full configuration disk', async (page) => {
          await page.getByRole('button', { name: 'Stop', exact: true }).click();
          await dialog(page).getByRole('button', { name: 'Stop until I start it' }).click();
        }, SAID.configFull, 'Stop until I start it'],
        // Where the folder is not there, it is named with where it goes.
        ['back up now where the data folder cannot be made on a full disk', (page) => page.getByRole('button', { name: 'Back up now' }).click(), SAID.dataUnmadeFull, null],
        ['restart where the configuration folder cannot be made on a read-only disk', (page) => page.getByRole('button', { name: 'Restart', exact: true }).click(), SAID.configUnmadeReadOnly, null],
        ['hold where the configuration folder cannot be made on a full disk', async (page) => {
          await page.getByRole('button', { name: 'Stop', exact: true }).click();
          await dialog(page).getByRole('button', { name: 'Stop until I start it' }).click();
        }, SAID.configUnmadeFull, 'Stop until I start it'],
      ],
    },
    {
      name: 'a home whose data folder cannot be made, in Chinese',
      locale: 'zh-Hans',
      status: runningStatus({ dir: DATA, backups, phase: 'failing', failure: 'readOnly', failureAt: [DATA_IN, DATA] }),
      replies: { local_server_start: [{ error: NATIVE.dataUnmadeReadOnly }, { error: NATIVE.dataReadOnly }] },
      cases: [
        ['start where the data folder cannot be made', (page) => page.getByRole('button', { name: '启动', exact: true }).click(), SAID_ZH.dataUnmadeReadOnly, null],
        // Once the folder is there, the one path as before.
        ['start where the data folder is on a read-only disk', (page) => page.getByRole('button', { name: '启动', exact: true }).click(), SAID_ZH.dataReadOnly, null],
      ],
    },
    {
      name: 'a home failing at its lock file',
      status: runningStatus({ dir: DATA, backups, phase: 'failing', failure: 'folderLock', failureAt: [LOCK] }),
      replies: {
        local_server_start: [{ error: NATIVE.lockKind }, { error: NATIVE.stateLock }],
        local_server_stop: [{ error: NATIVE.lockKind }],
      },
      cases: [
        ['start with a folder at the lock file', (page) => page.getByRole('button', { name: 'Start', exact: true }).click(), SAID.lockKind, null],
        ['start with a folder at the state lock', (page) => page.getByRole('button', { name: 'Start', exact: true }).click(), SAID.stateLock, null],
        ['stop running here with a pipe at the lock file', async (page) => {
          await page.getByRole('button', { name: 'Stop running here…' }).click();
          await dialog(page).getByRole('button', { name: 'Stop', exact: true }).click();
        }, SAID.lockKind, 'Stop'],
      ],
    },
  ];
  for (const home of homes) {
    const view = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: home.status }, ...home.replies }), { locale: home.locale ?? 'en', clock: T0 });
    const { page } = view;
    await servers(view);
    for (const [name, act, said, stays] of home.cases) {
      await act(page);
      if (stays) {
        // A dialog that stays open says its refusal inside it, as an alert,
        // and no toast is drawn under its backdrop.
        const alert = dialog(page).getByRole('alert');
        await alert.waitFor().catch((error) => assert.fail(`${name}: no alert in the dialog (${error.message.split('\n')[0]})`));
        assert.equal(await alert.innerText(), said, name);
        assert.equal(await dialog(page).locator('b').count(), 0, name);
        assert.equal(await page.locator('.toast').count(), 0, `${name}: a toast under the dialog`);
        assert.equal(await page.locator('dialog[open]').count(), 1, `${name}: the dialog stays open`);
        assert.equal(await dialog(page).getByRole('button', { name: stays, exact: true }).isDisabled(), false, `${name}: the dialog stays open`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('dialog[open]', { state: 'detached' });
        continue;
      }
      await page.locator('.toast').waitFor().catch((error) => assert.fail(`${name}: no toast (${error.message.split('\n')[0]})`));
      assert.equal(await toast(page), said, name);
      // The paths are text: their markup shows as written.
      assert.equal(await page.locator('.toast b').count(), 0, name);
      await view.advanceUntil(() => !document.querySelector('.toast'), { step: 1000 });
    }
    await view.close();
  }

  // The erase dialog keeps its refusal inside it.
  const view = await openShell(
    env,
    'prefs',
    prefsReplies({ local_server_status: { ok: runningStatus({ dir: DATA, backups }) }, local_server_erase: { error: NATIVE.dataFull } }),
    { locale: 'en' },
  );
  const { page } = view;
  await servers(view);
  await page.getByRole('button', { name: 'Erase and start over…' }).click();
  await dialog(page).getByRole('button', { name: 'Erase', exact: true }).click();
  const alert = dialog(page).getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.innerText(), SAID.dataFull);
  assert.equal(await dialog(page).locator('b').count(), 0);
  await view.close();
});
