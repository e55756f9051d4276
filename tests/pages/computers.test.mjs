// The computers page: its texts, the list and its 1500 ms polling, the
// cards of each connection and share state and the share buttons, against a
// scripted bridge.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { HOME, OTHER, READ, callsSettle, cardButton, cards, hidden, listOf, open, record, text, waitText } from './computers-page.mjs';
import { startEnvironment, until } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('shows its texts under the policy and reads the list once at start', async () => {
  const view = await open(env, { computers_get: listOf([]) });
  const { page, response } = view;
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /script-src 'self' 'sha256-/);
  assert.equal(await page.title(), '连接的电脑');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
  assert.equal(await text(view, '.eyebrow'), '这台电脑 · Quillmar');
  assert.equal(await text(view, 'h1'), '连接的电脑');
  assert.equal(await text(view, 'header p:last-child'), '把这台电脑的身份登记到你选择的家，由电脑主动保持连接。退出 App 后连接停止。');
  assert.equal(await text(view, '.notice strong'), '本机决定开放哪些文件夹');
  assert.equal(await text(view, '.notice p'), '配对后可为每个家单独授权读取或新建小文本文件。双方须支持文件协议，每次操作都需要在家中确认。');
  assert.equal(await text(view, '#connections'), '尚未向任何家登记这台电脑。');
  assert.equal(await text(view, '#auto-status'), '');
  // the task browser answers null here: its section stays hidden
  for (const id of ['#task-browser', '#paired-task-panel', '#folder-panel', '#pair-form'])
    assert.equal(await hidden(view, id), true, `${id} hidden`);
  assert.equal(await page.isDisabled('#task-browser-toggle'), true);
  assert.equal(await hidden(view, '#preview-form'), false);
  assert.deepEqual(await callsSettle(view, 3), [{ command: 'task_browser_enabled' }, ...READ]);
  await view.close();
});

test('the list is read every 1500 ms after the first read, never two at once and never during an operation', async () => {
  const view = await open(env, { computers_get: [{ hold: true }, listOf([record()])] }, { firstRead: false });
  const reads = async () => (await view.calls()).filter((c) => c.command === 'computers_get').length;
  const readsAre = (n) => window.__pageTest.record.calls.filter((c) => c.command === 'computers_get').length === n;

  // the first read is still out: no timer runs yet
  await view.advanceKeeping(readsAre, 6000, { arg: 1 });
  await view.settle('computers_get', listOf([record()]));
  await until(view, () => document.querySelectorAll('#connections article').length === 1);

  // a read every 1500 ms, nothing before
  for (const n of [2, 3]) await view.advanceUntil(readsAre, { arg: n, step: 500, notBefore: 1500, within: 1500 });

  // a held read: ticks and the refresh button do nothing until it ends
  await view.setReply('computers_get', { hold: true });
  await view.advanceUntil(readsAre, { arg: 4, step: 500, notBefore: 1500, within: 1500 });
  await view.advanceKeeping(readsAre, 4500, { arg: 4 });
  await view.page.click('#refresh');
  await delay(50);
  assert.equal(await reads(), 4);
  await view.setReply('computers_get', listOf([record()]));
  await view.settle('computers_get', listOf([record()]));
  await view.page.click('#refresh');
  await until(view, () => window.__pageTest.record.calls.filter((c) => c.command === 'computers_get').length === 5);

  // an operation in flight: ticks and the refresh button do nothing
  await view.setReply('computer_remove', { hold: true });
  await cardButton(view, 0, '移除本机连接').click();
  await view.advanceKeeping(readsAre, 4500, { arg: 5 });
  await view.page.click('#refresh');
  await delay(50);
  assert.equal(await reads(), 5);
  await view.settle('computer_remove', { ok: null });
  // the operation ends with a read of its own
  await until(view, () => window.__pageTest.record.calls.filter((c) => c.command === 'computers_get').length === 6);
  const calls = await view.calls();
  assert.deepEqual(calls.slice(-3), [{ command: 'computer_remove', args: { registrationId: HOME } }, ...READ]);
  // every read takes the pair link first
  assert.equal(calls.filter((c) => c.command === 'pair_link_take').length, 6);
  await view.close();
});

test('a refused read keeps the cards and shows the refusal on every read until one succeeds', async () => {
  const refusal = '应用通道与本机秘密存储不一致，未启动电脑连接';
  const view = await open(env, {});
  assert.equal((await cards(view)).length, 1);
  await view.setReply('computers_get', { error: refusal });
  await view.page.click('#refresh');
  await waitText(view, '#status', refusal);
  assert.equal((await cards(view)).length, 1, 'cards stay');
  await view.page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
  const status = (text) => document.getElementById('status').textContent === text;
  await view.advanceUntil(status, { arg: refusal, step: 500 });
  // not a string: the page's own sentence
  await view.setReply('computers_get', { error: { reason: 'boom' } });
  await view.advanceUntil(status, { arg: '操作未完成，请重试。', step: 500 });
  await view.close();
});

test('a bare list answer is drawn, and the automatic pairing message shows beside the list', async () => {
  const auto = { state: 'paired', message: '已自动连接本机的家。' };
  const view = await open(env, { computers_get: [{ ok: [record({ name: '甲' })] }, listOf([record({ name: '乙' })], auto)] });
  assert.deepEqual((await cards(view)).map((c) => c.heading), ['甲']);
  assert.equal(await text(view, '#auto-status'), '');
  await view.page.click('#refresh');
  await waitText(view, '#auto-status', auto.message);
  assert.deepEqual((await cards(view)).map((c) => c.heading), ['乙']);
  await view.close();
});

test('each card shows its state, storage and the share controls of its states', async () => {
  const keychain = '凭据保存在此开发版独立的系统钥匙串项中。';
  const rows = [
    // connection state labels, off line: folder and removal only
    { r: { state: 'connecting' }, badge: '正在连接', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { state: 'disconnected' }, badge: '当前未连接', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { state: 'replaced' }, badge: '连接已由另一进程接替', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { state: 'error' }, badge: '连接不可用，请检查版本或重新配对', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { state: 'starting-up' }, badge: '状态未知', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { state: 'toString' }, badge: '状态未知', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    // a disabled pairing: its note and removal only
    {
      r: { state: 'revoked', enabled: false },
      badge: '已停用',
      buttons: ['移除本机连接'],
      notes: ['本机配对已停用；移除这条记录可重试清理残留凭据。'],
    },
    // enabled absent: no actions, the storage note of its store
    {
      r: { enabled: undefined, secretStorage: 'private_file' },
      badge: '已连接 · 全能力未就绪',
      buttons: ['移除本机连接'],
      notes: ['降级存储：本机私有文件（0700 目录 / 0600 文件）'],
    },
    // online, both idle
    {
      r: {},
      badge: '已连接 · 全能力未就绪',
      buttons: ['本机文件夹', '打开并分享专用浏览器', '打开任务浏览器', '选择并分享显示器', '分享并允许接管', '移除本机连接'],
      notes: [keychain],
    },
    // browser states; no desktop share
    { r: { browserShare: 'starting', desktopShare: null }, buttons: ['本机文件夹', '取消打开浏览器', '移除本机连接'], notes: [keychain] },
    {
      r: { browserShare: 'sharing', desktopShare: null },
      buttons: ['本机文件夹', '停止分享', '移除本机连接'],
      notes: [keychain, '专用浏览器正在分享 · 最长 5 分钟'],
    },
    { r: { browserShare: 'stopping', desktopShare: null }, buttons: ['本机文件夹', '[正在停止分享…]', '移除本机连接'], notes: [keychain] },
    {
      r: { browserShare: 'unavailable', desktopShare: null },
      buttons: ['本机文件夹', '重试分享专用浏览器', '打开任务浏览器', '移除本机连接'],
      notes: [keychain, '分享未能启动或已中断。请检查本机 Chromium 系浏览器、电脑连接和家的版本。'],
    },
    // desktop-only words and null give no browser button
    { r: { browserShare: 'sharing_with_control', desktopShare: null }, buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
    { r: { browserShare: null, desktopShare: 'starting' }, buttons: ['本机文件夹', '取消选择显示器', '移除本机连接'], notes: [keychain] },
    { r: { browserShare: null, desktopShare: 'starting_with_control' }, buttons: ['本机文件夹', '取消选择显示器', '移除本机连接'], notes: [keychain] },
    {
      r: { browserShare: null, desktopShare: 'sharing' },
      buttons: ['本机文件夹', '停止桌面分享', '移除本机连接'],
      notes: [keychain, '所选显示器正在只读分享 · 最长 5 分钟'],
    },
    {
      r: { browserShare: null, desktopShare: 'sharing_with_control' },
      buttons: ['本机文件夹', '停止桌面分享', '移除本机连接'],
      notes: [keychain, '本次显示器分享已允许配对人接管 · 最长 5 分钟'],
    },
    {
      r: { browserShare: null, desktopShare: 'controlling' },
      buttons: ['本机文件夹', '停止桌面接管', '移除本机连接'],
      notes: [keychain, '配对人正在接管所选显示器'],
    },
    { r: { browserShare: null, desktopShare: 'stopping' }, buttons: ['本机文件夹', '[正在停止桌面分享…]', '移除本机连接'], notes: [keychain] },
    {
      r: { browserShare: null, desktopShare: 'unavailable' },
      buttons: ['本机文件夹', '重试桌面分享', '分享并允许接管', '移除本机连接'],
      notes: [keychain, '桌面分享暂不可用。请检查 macOS 版本、屏幕录制权限及电脑连接。', '桌面接管需要 macOS 15.2 或更新版本及辅助功能权限。'],
    },
    // a share state on a connection that is not online shows nothing of it
    { r: { state: 'disconnected', browserShare: 'sharing', desktopShare: 'sharing' }, badge: '当前未连接', buttons: ['本机文件夹', '移除本机连接'], notes: [keychain] },
  ];
  const records = rows.map((row, i) => record({ name: `电脑 ${i}`, ...row.r }));
  const view = await open(env, { computers_get: listOf(records) });
  const got = await cards(view);
  assert.equal(got.length, rows.length);
  rows.forEach((row, i) => {
    const where = JSON.stringify(row.r);
    assert.equal(got[i].heading, `电脑 ${i}`, where);
    if (row.badge) assert.equal(got[i].badge, row.badge, where);
    assert.deepEqual(got[i].buttons, row.buttons, where);
    assert.deepEqual(got[i].lines, ['https://home.example', `家身份：${HOME}`, ...row.notes], where);
  });
  await view.close();
});

test('names, addresses and identities from the native side are shown as text only', async () => {
  const hostile = '<img src=x onerror="window.__owned=1"><b>粗</b>';
  const view = await open(env, {
    computers_get: listOf([record({ name: hostile, origin: hostile, homeInstanceId: hostile })], { state: 'x', message: hostile }),
  });
  const got = await cards(view);
  assert.equal(got[0].heading, hostile);
  assert.deepEqual(got[0].lines.slice(0, 2), [hostile, `家身份：${hostile}`]);
  assert.equal(await text(view, '#auto-status'), hostile);
  assert.equal(await view.page.locator('#connections img, #connections b, #auto-status img').count(), 0);
  assert.equal(await view.page.evaluate(() => window.__owned), undefined);
  await view.close();
});

test('share buttons send their command with the state they were drawn for', async () => {
  const rows = [
    { share: { browserShare: 'idle' }, label: '打开并分享专用浏览器', command: 'computer_browser_share', args: { share: true } },
    { share: { browserShare: 'unavailable' }, label: '重试分享专用浏览器', command: 'computer_browser_share', args: { share: true } },
    { share: { browserShare: 'starting' }, label: '取消打开浏览器', command: 'computer_browser_share', args: { share: false } },
    { share: { browserShare: 'sharing' }, label: '停止分享', command: 'computer_browser_share', args: { share: false } },
    { share: { desktopShare: 'idle' }, label: '选择并分享显示器', command: 'computer_desktop_share', args: { share: true } },
    { share: { desktopShare: 'idle' }, label: '分享并允许接管', command: 'computer_desktop_share', args: { share: true, allowControl: true } },
    { share: { desktopShare: 'unavailable' }, label: '重试桌面分享', command: 'computer_desktop_share', args: { share: true } },
    { share: { desktopShare: 'unavailable' }, label: '分享并允许接管', command: 'computer_desktop_share', args: { share: true, allowControl: true } },
    { share: { desktopShare: 'starting_with_control' }, label: '取消选择显示器', command: 'computer_desktop_share', args: { share: false } },
    { share: { desktopShare: 'controlling' }, label: '停止桌面接管', command: 'computer_desktop_share', args: { share: false } },
    { share: { desktopShare: 'sharing_with_control' }, label: '停止桌面分享', command: 'computer_desktop_share', args: { share: false } },
  ];
  const id = (i) => String(i).padStart(32, '0');
  const records = rows.map((row, i) => record({ registrationId: id(i), homeInstanceId: id(i), browserShare: null, desktopShare: null, ...row.share }));
  const view = await open(env, {
    computers_get: listOf(records),
    computer_browser_share: { ok: null },
    computer_desktop_share: { ok: null },
  });
  let sent = 3;
  for (const [i, row] of rows.entries()) {
    await view.page.evaluate(() => {
      document.getElementById('status').textContent = 'old';
    });
    await cardButton(view, i, row.label).click();
    sent += 3;
    const calls = await callsSettle(view, sent);
    assert.deepEqual(calls.slice(sent - 3), [{ command: row.command, args: { registrationId: id(i), ...row.args } }, ...READ], row.label);
    assert.equal(await text(view, '#status'), '', `${row.label}: status cleared`);
  }
  await view.close();
});

test('a share shows a refusal as it came, or the page sentence, and blocks other card buttons meanwhile', async () => {
  const view = await open(env, {
    computers_get: listOf([record(), record({ registrationId: OTHER, homeInstanceId: OTHER, name: '另一台' })]),
    computer_desktop_share: { hold: true },
    computer_browser_share: { ok: null },
    computer_remove: { ok: null },
  });
  const button = cardButton(view, 0, '选择并分享显示器');
  await button.click();
  assert.equal(await button.isDisabled(), true, 'disabled while it runs');
  // other buttons drawn before: ignored while busy
  await cardButton(view, 1, '打开并分享专用浏览器').click();
  await cardButton(view, 1, '移除本机连接').click();
  await cardButton(view, 1, '本机文件夹').click();
  await cardButton(view, 1, '打开任务浏览器').click();
  await delay(50);
  assert.deepEqual((await view.calls()).slice(3), [{ command: 'computer_desktop_share', args: { registrationId: HOME, share: true } }]);
  assert.equal(await hidden(view, '#folder-panel'), true);
  assert.equal(await hidden(view, '#paired-task-panel'), true);

  await view.settle('computer_desktop_share', { error: '已取消分享' });
  await waitText(view, '#status', '已取消分享');
  await callsSettle(view, 6);

  await view.setReply('computer_desktop_share', { error: null });
  await cardButton(view, 0, '选择并分享显示器').click();
  await waitText(view, '#status', '操作未完成，请重试。');
  await view.close();
});
