// The computers page: removal, the task browser setting, the task and
// folder panels and the two-step pairing with pair links, against a
// scripted bridge.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { HOME, PREVIEW, READ, callsSettle, cardButton, cards, hidden, listOf, open, record, text, waitText } from './computers-page.mjs';
import { computedStyles, startEnvironment, until } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('the task panel sends a well-formed task code with the consent given, and refuses any other', async () => {
  const view = await open(env, { computer_browser_share: { ok: null } });
  const { page } = view;
  await cardButton(view, 0, '打开任务浏览器').click();
  assert.equal(await hidden(view, '#paired-task-panel'), false);
  assert.equal(await text(view, '#paired-task-home'), 'https://home.example');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'paired-task-code');

  // consent: login only with control; unticking control clears login
  assert.equal(await page.isDisabled('#paired-task-allow-login'), true);
  await page.check('#paired-task-allow-control');
  await page.check('#paired-task-allow-login');
  await page.uncheck('#paired-task-allow-control');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('paired-task-allow-login').checked, document.getElementById('paired-task-allow-login').disabled]),
    [false, true],
  );

  const hex = '0123456789abcdef0123456789abcdef';
  const refused = [hex.slice(1), `${hex}0`, `${hex.slice(1)}g`, `${hex.slice(0, 16)}-${hex.slice(16)}`, '０１２３456789abcdef0123456789abcdef'];
  for (const typed of refused) {
    await page.fill('#paired-task-code', typed);
    await page.click('#paired-task-open');
    await waitText(view, '#paired-task-status', '请输入接管卡生成的一次性任务码。');
    assert.equal(await page.inputValue('#paired-task-code'), typed, 'the field keeps its text');
    await page.evaluate(() => {
      document.getElementById('paired-task-status').textContent = '';
    });
  }
  // an empty code is stopped by the form's own validation
  await page.fill('#paired-task-code', '');
  await page.click('#paired-task-open');
  await delay(50);
  assert.deepEqual((await view.calls()).slice(3), [], 'nothing sent for a bad code');

  const accepted = [
    { typed: ' 0123 4567 89AB CDEF\t0123 4567 89ab cdef ', control: false, login: false, extra: {} },
    { typed: hex.toUpperCase(), control: true, login: false, extra: { allowControl: true } },
    { typed: hex, control: true, login: true, extra: { allowControl: true, allowLogin: true } },
  ];
  let sent = 3;
  for (const row of accepted) {
    await page.fill('#paired-task-code', row.typed);
    if (row.control) await page.check('#paired-task-allow-control');
    if (row.login) await page.check('#paired-task-allow-login');
    await page.click('#paired-task-open');
    sent += 3;
    const calls = await callsSettle(view, sent);
    assert.deepEqual(calls.slice(sent - 3), [
      { command: 'computer_browser_share', args: { registrationId: HOME, share: true, taskCode: hex, ...row.extra } },
      ...READ,
    ]);
    await waitText(view, '#paired-task-status', '正在打开专用窗口。请在窗口输入接管卡上的站点地址。');
    // the panel stays open, emptied and reset
    assert.equal(await hidden(view, '#paired-task-panel'), false);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('paired-task-code').value,
        document.getElementById('paired-task-allow-control').checked,
        document.getElementById('paired-task-allow-login').checked,
        document.getElementById('paired-task-open').disabled,
      ]),
      ['', false, false, false],
    );
  }

  for (const [reply, shown] of [
    [{ error: '请输入接管卡生成的一次性任务码' }, '请输入接管卡生成的一次性任务码'],
    [{ error: {} }, '无法打开任务浏览器。'],
  ]) {
    await view.setReply('computer_browser_share', reply);
    await page.fill('#paired-task-code', hex);
    await page.click('#paired-task-open');
    await waitText(view, '#paired-task-status', shown);
  }

  await page.fill('#paired-task-code', 'left over');
  await page.click('#paired-task-cancel');
  assert.equal(await hidden(view, '#paired-task-panel'), true);
  assert.equal(await page.inputValue('#paired-task-code'), '');
  // without a target the form sends nothing
  const before = (await view.calls()).length;
  await page.evaluate(() => {
    document.getElementById('paired-task-code').value = '0123456789abcdef0123456789abcdef';
    document.getElementById('paired-task-form').dispatchEvent(new Event('submit', { cancelable: true }));
  });
  await delay(50);
  assert.equal((await view.calls()).length, before);
  await view.close();
});

test('the folder panel lists, grants and revokes for its home and shows each outcome', async () => {
  const folders = [
    { folder_id: 'f1'.repeat(16), alias: '文档', directory: '/home/me/文档', read: true, write: true },
    { folder_id: 'f2'.repeat(16), alias: '<i>草稿</i>', directory: '/home/me/<i>', read: false, write: true },
    { folder_id: 'f3'.repeat(16), alias: '照片', directory: '/home/me/照片', read: true, write: false },
  ];
  const view = await open(env, {
    computer_folder_settings: [{ ok: { ok: true, folders } }, { error: '此系统尚未支持本机文件授权' }, { ok: { ok: true, folders: [] } }],
  });
  const { page } = view;
  const rows = () => page.$$eval('#folder-list li', (items) => items.map((li) => [...li.querySelectorAll('div > div, button')].map((n) => n.textContent)));

  await cardButton(view, 0, '本机文件夹').click();
  await until(view, () => document.querySelectorAll('#folder-list li').length === 3);
  assert.equal(await text(view, '#folder-home'), 'https://home.example');
  assert.deepEqual(await rows(), [
    ['文档 · 读取、新建', '/home/me/文档', '撤销授权'],
    ['<i>草稿</i> · 新建', '/home/me/<i>', '撤销授权'],
    ['照片 · 读取', '/home/me/照片', '撤销授权'],
  ]);
  assert.equal(await page.locator('#folder-list i').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'folder-choose');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('folder-read').checked, document.getElementById('folder-write').checked]), [true, false]);

  // a refused grant leaves the list
  await page.check('#folder-write');
  await page.click('#folder-choose');
  await waitText(view, '#folder-status', '此系统尚未支持本机文件授权');
  assert.equal((await rows()).length, 3);
  assert.equal(await page.isDisabled('#folder-choose'), false);

  await page.locator('#folder-list li').nth(1).getByRole('button', { name: '撤销授权' }).click();
  await waitText(view, '#folder-status', '已撤销本机文件夹授权。');
  assert.deepEqual(await rows(), [[]]);
  assert.equal(await text(view, '#folder-list'), '还没有开放的文件夹。');

  await view.setReply('computer_folder_settings', { ok: { ok: true, folders: [folders[0]] } });
  await page.uncheck('#folder-read');
  await page.click('#folder-choose');
  await waitText(view, '#folder-status', '已保存本机文件夹授权。');

  await view.setReply('computer_folder_settings', { error: 7 });
  await page.click('#folder-choose');
  await waitText(view, '#folder-status', '本机文件夹设置暂时不可用。');

  assert.deepEqual(
    (await view.calls()).filter((c) => c.command === 'computer_folder_settings').map((c) => c.args),
    [
      { registrationId: HOME, operation: 'list' },
      { registrationId: HOME, operation: 'grant', read: true, write: true },
      { registrationId: HOME, operation: 'revoke', folderId: 'f2'.repeat(16) },
      { registrationId: HOME, operation: 'grant', read: false, write: true },
      { registrationId: HOME, operation: 'grant', read: false, write: true },
    ],
  );

  await page.click('#folder-close');
  assert.equal(await hidden(view, '#folder-panel'), true);
  assert.equal(await text(view, '#folder-list'), '');
  // reopened: boxes back to their first state
  await view.setReply('computer_folder_settings', { ok: { ok: true, folders: [] } });
  await cardButton(view, 0, '本机文件夹').click();
  await waitText(view, '#folder-list', '还没有开放的文件夹。');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('folder-read').checked, document.getElementById('folder-write').checked]), [true, false]);
  await view.close();
});

test('pairing checks the home first, then sends the code exactly as typed after a click', async () => {
  const view = await open(env, {
    computers_get: listOf([]),
    computer_pair_preview: [{ error: '请填写完整的家的 HTTPS 地址' }, { ok: PREVIEW }],
    computer_pair_confirm: [{ ok: null }, { error: '请先重新核对家的身份' }],
  });
  const { page } = view;
  const pairing = () => (async () => (await view.calls()).filter((c) => c.command.startsWith('computer_pair')))();

  // an empty name is stopped by the form; a name of spaces by the page
  await page.fill('#origin', 'https://home.example');
  await page.click('#preview');
  await delay(50);
  assert.equal(await text(view, '#status'), '');
  await page.fill('#name', '   ');
  await page.click('#preview');
  await waitText(view, '#status', '请填写电脑名称。');
  assert.deepEqual(await pairing(), []);
  assert.equal(await page.isDisabled('#preview'), false);

  await page.fill('#origin', '  https://home.example  ');
  await page.fill('#name', '  我的电脑 ');
  await page.click('#preview');
  await waitText(view, '#status', '请填写完整的家的 HTTPS 地址');
  assert.equal(await hidden(view, '#pair-form'), true);

  await page.click('#preview');
  await waitText(view, '#status', '核对以上家的地址和身份，再输入在这个家生成的电脑配对码。');
  assert.deepEqual(
    await page.evaluate(() => ['verified-origin', 'verified-home', 'verified-name'].map((id) => document.getElementById(id).textContent)),
    ['https://home.example', HOME, '我的电脑'],
  );
  assert.deepEqual([await hidden(view, '#preview-form'), await hidden(view, '#pair-form')], [true, false]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  assert.equal(await page.inputValue('#code'), '', 'no code is filled without a link');

  await page.fill('#code', ' abcd-efgh 2345 ');
  await view.setReply('computer_pair_confirm', { hold: true });
  await page.click('#confirm');
  await waitText(view, '#status', '请在本机确认窗口核对配对。全部执行能力仍关闭。');
  assert.equal(await page.inputValue('#code'), '', 'the field is emptied at once');
  await view.settle('computer_pair_confirm', { ok: null });
  await waitText(view, '#status', '已登记电脑并开始连接。可为这个家设置本机文件夹授权。');
  // back to the first step, fields kept, and a read follows
  assert.deepEqual([await hidden(view, '#preview-form'), await hidden(view, '#pair-form')], [false, true]);
  assert.deepEqual([await page.inputValue('#origin'), await page.inputValue('#name')], ['  https://home.example  ', '  我的电脑 ']);
  const calls = await callsSettle(view, 8);
  assert.deepEqual(calls.slice(3), [
    { command: 'computer_pair_preview', args: { origin: 'https://home.example' } },
    { command: 'computer_pair_preview', args: { origin: 'https://home.example' } },
    { command: 'computer_pair_confirm', args: { previewId: PREVIEW.previewId, code: ' abcd-efgh 2345 ', name: '我的电脑' } },
    ...READ,
  ]);

  // a failed confirmation also returns to the first step
  await view.setReply('computer_pair_confirm', { error: '身份预览已过期，请重新核对' });
  await page.click('#preview');
  await waitText(view, '#status', '核对以上家的地址和身份，再输入在这个家生成的电脑配对码。');
  await page.fill('#code', 'AAAA BBBB CCCC');
  await page.click('#confirm');
  await waitText(view, '#status', '身份预览已过期，请重新核对');
  assert.deepEqual([await hidden(view, '#preview-form'), await hidden(view, '#pair-form')], [false, true]);

  // "重新选择" returns too and clears the status line
  await page.click('#preview');
  await waitText(view, '#status', '核对以上家的地址和身份，再输入在这个家生成的电脑配对码。');
  await page.fill('#code', 'typed');
  await page.click('#cancel');
  assert.equal(await text(view, '#status'), '');
  assert.deepEqual([await hidden(view, '#preview-form'), await hidden(view, '#pair-form'), await page.inputValue('#code')], [false, true, '']);
  await view.close();
});

test('a pair link fills the address, and its code only after a successful check; it never confirms by itself', async () => {
  const link = { code: 'QWER TYUI 2345', server: 'https://linked.example' };
  const view = await open(env, {
    computers_get: listOf([]),
    computer_pair_preview: { ok: PREVIEW },
  });
  const { page } = view;
  // a link arrives while the second step of an earlier check is open
  await page.fill('#origin', 'https://first.example');
  await page.fill('#name', '电脑');
  await page.click('#preview');
  await until(view, () => !document.getElementById('pair-form').hidden);
  await page.fill('#code', 'half typed');

  await view.setReply('pair_link_take', [{ ok: link }, { ok: null }]);
  await page.click('#refresh');
  await waitText(view, '#status', '已从「连接电脑」的链接填好家的地址。填上电脑名称，核对家的身份；配对码会在核对后填好，确认仍要你来点。');
  assert.deepEqual([await hidden(view, '#preview-form'), await hidden(view, '#pair-form')], [false, true]);
  assert.deepEqual([await page.inputValue('#origin'), await page.inputValue('#code')], ['https://linked.example', '']);

  // a failed check keeps the code waiting
  await view.setReply('computer_pair_preview', [{ error: '家的电脑协议不兼容，请更新 App 或服务' }, { ok: { ...PREVIEW, origin: 'https://linked.example' } }]);
  await page.click('#preview');
  await waitText(view, '#status', '家的电脑协议不兼容，请更新 App 或服务');
  assert.equal(await page.inputValue('#code'), '');

  await page.click('#preview');
  await waitText(view, '#status', '核对以上家的地址和身份；配对码已从链接填好，确认无误再点「确认配对」。');
  assert.equal(await page.inputValue('#code'), link.code);
  assert.equal(await text(view, '#verified-origin'), 'https://linked.example');

  // time passes and reads go on: nothing confirms the pairing but a click
  await view.advanceKeeping(() => !window.__pageTest.record.calls.some((c) => c.command === 'computer_pair_confirm'), 15000);

  // the code is used once: the next check fills nothing
  await page.click('#cancel');
  await page.click('#preview');
  await waitText(view, '#status', '核对以上家的地址和身份，再输入在这个家生成的电脑配对码。');
  assert.equal(await page.inputValue('#code'), '');
  await view.close();
});

test('a refused or malformed pair link changes nothing', async () => {
  const links = [{ error: 'gone' }, { ok: { server: 'https://x.example' } }, { ok: { server: 1, code: 'x' } }, { ok: 'link' }];
  const view = await open(env, { pair_link_take: [{ ok: null }, ...links, { ok: null }] });
  for (const [i, reply] of links.entries()) {
    await view.page.click('#refresh');
    await until(view, (n) => window.__pageTest.record.calls.filter((c) => c.command === 'computers_get').length === n, i + 2);
    assert.equal(await text(view, '#status'), '', JSON.stringify(reply));
    assert.equal(await view.page.inputValue('#origin'), '');
    assert.equal((await cards(view)).length, 1);
  }
  await view.close();
});

test('removal reports its outcome and reads the list again', async () => {
  const view = await open(env, {
    computers_get: listOf([record({ enabled: false, state: 'revoked' })]),
    computer_remove: [{ ok: null }, { error: '已取消移除' }, { error: 42 }],
  });
  const outcomes = ['已停止本机连接并删除凭据。家里的登记可由所有者另行移除。', '已取消移除', '操作未完成，请重试。'];
  let sent = 3;
  for (const outcome of outcomes) {
    await cardButton(view, 0, '移除本机连接').click();
    await waitText(view, '#status', outcome);
    sent += 3;
    const calls = await callsSettle(view, sent);
    assert.deepEqual(calls.slice(sent - 3), [{ command: 'computer_remove', args: { registrationId: HOME } }, ...READ]);
  }
  await view.close();
});

test('the task browser setting follows its answer, and the toggle sends the opposite', async () => {
  const view = await open(env, {
    task_browser_enabled: [{ ok: true }, { ok: false }, { error: '随便什么' }],
    task_browser_set: [{ error: '当前系统暂不支持任务浏览器' }, { error: ['no'] }],
  });
  const setting = () =>
    view.page.evaluate(() => ({
      hidden: document.getElementById('task-browser').hidden,
      label: document.getElementById('task-browser-toggle').textContent,
      disabled: document.getElementById('task-browser-toggle').disabled,
      status: document.getElementById('task-browser-status').textContent,
    }));
  await callsSettle(view, 3);
  assert.deepEqual(await setting(), { hidden: false, label: '关闭任务浏览器', disabled: false, status: '' });

  await view.page.click('#task-browser-toggle');
  await until(view, () => document.getElementById('task-browser-toggle').textContent === '启用任务浏览器');
  assert.deepEqual(await setting(), { hidden: false, label: '启用任务浏览器', disabled: false, status: '当前系统暂不支持任务浏览器' });

  await view.page.click('#task-browser-toggle');
  await until(view, () => document.getElementById('task-browser-status').textContent === '任务浏览器设置暂时不可用。');
  assert.deepEqual(await setting(), { hidden: false, label: '启用任务浏览器', disabled: true, status: '任务浏览器设置暂时不可用。' });
  const calls = (await view.calls()).filter((c) => c.command.startsWith('task_browser'));
  assert.deepEqual(calls, [
    { command: 'task_browser_enabled' },
    { command: 'task_browser_set', args: { enabled: false } },
    { command: 'task_browser_enabled' },
    { command: 'task_browser_set', args: { enabled: true } },
    { command: 'task_browser_enabled' },
  ]);
  // a disabled toggle sends nothing
  await view.page.evaluate(() => document.getElementById('task-browser-toggle').click());
  await delay(50);
  assert.equal((await view.calls()).filter((c) => c.command.startsWith('task_browser')).length, 5);
  await view.close();
});

test('outside the application every call fails with the page sentences', async () => {
  const view = await env.open('/computers.html', { bridge: null, clock: true });
  await until(view, () => document.getElementById('status').textContent !== '');
  assert.equal(await text(view, '#status'), '操作未完成，请重试。');
  assert.equal(await text(view, '#connections'), '正在读取本机连接…');
  assert.equal(await hidden(view, '#task-browser'), false);
  assert.equal(await text(view, '#task-browser-status'), '任务浏览器设置暂时不可用。');
  await view.close();
});

test('takes its colours from the light or dark token', async () => {
  const tokens = {
    light: {
      bg: 'rgb(247, 248, 250)',
      panel: 'rgb(255, 255, 255)',
      ink: 'rgb(32, 34, 42)',
      muted: 'rgb(101, 107, 120)',
      line: 'rgb(223, 226, 233)',
      accent: 'rgb(92, 80, 200)',
      onAccent: 'rgb(255, 255, 255)',
    },
    dark: {
      bg: 'rgb(23, 24, 27)',
      panel: 'rgb(34, 36, 41)',
      ink: 'rgb(241, 242, 246)',
      muted: 'rgb(178, 183, 195)',
      line: 'rgb(64, 67, 76)',
      accent: 'rgb(192, 183, 255)',
      onAccent: 'rgb(37, 32, 60)',
    },
  };
  const view = await open(env, {});
  for (const scheme of ['light', 'dark']) {
    await view.page.emulateMedia({ colorScheme: scheme });
    const got = await computedStyles(view, {
      bg: ['body', 'backgroundColor'],
      panel: ['section:not([hidden])', 'backgroundColor'],
      ink: ['body', 'color'],
      muted: ['.eyebrow', 'color'],
      line: ['.notice', 'borderTopColor'],
      accent: ['.notice', 'borderLeftColor'],
      onAccent: ['#preview', 'color'],
      font: ['body', 'fontSize'],
    });
    assert.deepEqual(got, { ...tokens[scheme], font: '14px' }, scheme);
  }
  await view.close();
});
