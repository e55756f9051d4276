// The versions page in the window "versions", with a scripted bridge in place
// of the native gray-update commands: its views, the machine code and the
// shortcut. The check and leave controls of an enrolled computer have their
// own file.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { commands, ENROLLED, flush, focusWindow, layout, NOT_ENROLLED, NOT_SUPPORTED, openVersions } from './gray-pages.mjs';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
  await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.origin });
});
after(async () => {
  await env?.close();
});

const CODE = `win-${'0123456789abcdef'.repeat(4)}`;

test('shows the version and build information, and without a bridge nothing more', async () => {
  const channel = await (await fetch(env.url('/desktop-channel.json'))).json();
  const view = await env.open('/versions.html', { bridge: null });
  const { page } = view;
  await page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(await page.title(), 'Quillmar · 版本管理');
  assert.equal(await page.textContent('#version-title'), '版本管理');
  assert.equal(await page.getAttribute('#version-title', 'tabindex'), '-1');
  assert.equal(await page.textContent('section h2'), '当前版本');
  // version and commit are the ones the build baked in
  assert.equal(await page.textContent('section strong'), `Quillmar ${channel.version}`);
  assert.match(channel.commit, /^[0-9a-f]{40}$/);
  await page.click('details summary');
  assert.deepEqual(await page.$$eval('details > p', (ps) => ps.map((p) => p.textContent)), [
    `提交：${channel.commit}`,
    '应用标识：com.pelda.quillmar',
  ]);
  assert.equal(await page.textContent('details summary'), '构建信息');
  const field = await page.evaluate(() => {
    const f = document.getElementById('machine-code-value');
    return [f.readOnly, f.hidden, f.spellcheck, f.getAttribute('aria-label'), f.classList.contains('machine-code-value')];
  });
  assert.deepEqual(field, [true, true, false, '机器码', true]);

  // no bridge: focus, the shortcut and a forced click on the hidden button do nothing
  await focusWindow(view);
  await page.keyboard.press('Control+Alt+Shift+KeyU');
  await page.evaluate(() => {
    document.getElementById('machine-code-controls').hidden = false;
    document.getElementById('copy-machine-code').click();
  });
  await flush(page);
  assert.deepEqual(await layout(page), { machineCode: true, enrolled: false });
  assert.equal(await page.textContent('#machine-code-status'), '');
  assert.equal(await page.evaluate(() => document.getElementById('private-version-controls').childElementCount), 0);
  await view.close();
});

test('moves between the public, machine code and enrolled views as the status says', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: NOT_SUPPORTED } });
  const { page } = view;
  assert.deepEqual(await view.calls(), [{ command: 'gray_update_status' }]);
  const table = [
    // [reply on focus, expected view]
    [{ ok: NOT_SUPPORTED }, { machineCode: false, enrolled: false }],
    [{ ok: NOT_ENROLLED }, { machineCode: true, enrolled: false }],
    // a refused read keeps the machine code block as it was
    [{ error: '此窗口无法执行该操作。' }, { machineCode: true, enrolled: false }],
    [{ ok: ENROLLED }, { machineCode: false, enrolled: true }],
    [{ ok: ENROLLED }, { machineCode: false, enrolled: true }],
    // a refused read removes the enrolled controls
    [{ error: '无法访问本机灰度凭据，请在版本管理中检查设备登记。' }, { machineCode: false, enrolled: false }],
    [{ ok: ENROLLED }, { machineCode: false, enrolled: true }],
    // only exactly true counts
    [{ ok: { ...ENROLLED, enrolled: 'true' } }, { machineCode: true, enrolled: false }],
    [{ ok: { ...ENROLLED, supported: 1 } }, { machineCode: false, enrolled: false }],
    [{ ok: null }, { machineCode: false, enrolled: false }],
  ];
  assert.deepEqual(await layout(page), { machineCode: false, enrolled: false });
  for (const [reply, expected] of table) {
    await view.setReply('gray_update_status', reply);
    await focusWindow(view);
    assert.deepEqual(await layout(page), expected, JSON.stringify(reply));
  }
  assert.equal((await commands(view)).length, table.length + 1);
  // the controls are inserted once, not again on every read
  await view.setReply('gray_update_status', { ok: ENROLLED });
  await focusWindow(view);
  await focusWindow(view);
  assert.equal(await page.locator('#gray-check').count(), 1);
  assert.deepEqual(
    await page.$$eval('#private-version-controls section > *', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
    ['灰度更新', '此电脑已登记。', '要改用机器码，请先退出当前灰度登记。', '检查更新 退出灰度', '', '最近完成检查'],
  );
  assert.equal(await page.isHidden('.check-time'), true);
  await view.close();
});

test('reads the status once at a time', async () => {
  const view = await openVersions(env, { gray_update_status: [{ ok: NOT_ENROLLED }, { hold: true }] });
  await focusWindow(view);
  await focusWindow(view);
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_status']);
  await view.settle('gray_update_status', { ok: ENROLLED });
  await flush(view.page);
  assert.deepEqual(await layout(view.page), { machineCode: false, enrolled: true });
  await view.close();
});

test('copies the machine code of a computer that is not enrolled', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: NOT_ENROLLED } });
  const { page } = view;
  await page.click('details summary');
  for (const code of [CODE, `mac-${'f'.repeat(64)}`, `linux-${'0'.repeat(64)}`]) {
    await view.setReply('gray_update_machine_code', { ok: code });
    await page.click('#copy-machine-code');
    await page.waitForFunction(() => document.getElementById('machine-code-status').textContent !== '');
    assert.equal(await page.textContent('#machine-code-status'), '已复制本机的机器码。', code);
    assert.equal(await page.evaluate(() => document.getElementById('machine-code-status').classList.contains('error')), false);
    assert.equal(await page.inputValue('#machine-code-value'), code);
    assert.equal(await page.isVisible('#machine-code-value'), true);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  }
  assert.deepEqual((await view.calls()).slice(0, 2), [{ command: 'gray_update_status' }, { command: 'gray_update_machine_code' }]);
  await view.close();
});

test('a machine code of the wrong form, or a refusal, shows the page sentence', async () => {
  const table = [
    ['63 digits', { ok: `win-${'a'.repeat(63)}` }],
    ['65 digits', { ok: `win-${'a'.repeat(65)}` }],
    ['upper-case digits', { ok: `win-${'A'.repeat(64)}` }],
    ['another prefix', { ok: `bsd-${'a'.repeat(64)}` }],
    ['no hyphen', { ok: `win${'a'.repeat(64)}` }],
    ['a line break after it', { ok: `${CODE}\n` }],
    ['not a string', { ok: { code: CODE } }],
    ['a native refusal', { error: '请先退出当前灰度，再复制机器码。' }],
  ];
  const view = await openVersions(env, { gray_update_status: { ok: NOT_ENROLLED }, gray_update_machine_code: { ok: CODE } });
  const { page } = view;
  await page.click('details summary');
  await page.click('#copy-machine-code');
  await page.waitForFunction(() => !document.getElementById('machine-code-value').hidden);
  for (const [name, reply] of table) {
    await view.setReply('gray_update_machine_code', reply);
    await page.click('#copy-machine-code');
    await flush(page);
    const got = await page.evaluate(() => {
      const status = document.getElementById('machine-code-status');
      const field = document.getElementById('machine-code-value');
      return [status.textContent, status.classList.contains('error'), field.hidden, field.value];
    });
    // the code shown before is taken away
    assert.deepEqual(got, ['暂时无法读取机器码，请稍后重试。', true, true, ''], name);
    assert.equal(await page.isEnabled('#copy-machine-code'), true, name);
  }
  await view.close();
});

test('without clipboard access the code stays selected for copying by hand', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: NOT_ENROLLED }, gray_update_machine_code: { hold: true } });
  const { page } = view;
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
  });
  await page.click('details summary');
  await page.click('#copy-machine-code');
  assert.equal(await page.isDisabled('#copy-machine-code'), true);
  // a second press while the first runs asks nothing
  await page.evaluate(() => document.getElementById('copy-machine-code').click());
  await view.settle('gray_update_machine_code', { ok: CODE });
  await page.waitForFunction(() => document.getElementById('machine-code-status').textContent !== '');
  const got = await page.evaluate(() => {
    const field = document.getElementById('machine-code-value');
    return {
      status: document.getElementById('machine-code-status').textContent,
      focused: document.activeElement === field,
      selected: field.value.slice(field.selectionStart, field.selectionEnd),
      hidden: field.hidden,
    };
  });
  assert.deepEqual(got, { status: '请复制选中的机器码。', focused: true, selected: CODE, hidden: false });
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_machine_code']);
  await view.close();
});

test('the machine code button does nothing while its block is hidden', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED } });
  await view.page.evaluate(() => document.getElementById('copy-machine-code').click());
  await flush(view.page);
  assert.deepEqual(await commands(view), ['gray_update_status']);
  await view.close();
});

test('Ctrl+Alt+Shift+U opens the enrollment window, once per press', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: NOT_ENROLLED }, gray_update_open_enrollment: { ok: null } });
  const { page } = view;
  // the last key press and whether the page cancelled it
  await page.evaluate(() => {
    window.addEventListener('keydown', (e) => {
      window.__lastKey = { code: e.code, prevented: e.defaultPrevented };
    });
  });
  const opens = async () => (await commands(view)).filter((c) => c === 'gray_update_open_enrollment').length;

  const table = [
    ['the combination', 'Control+Alt+Shift+KeyU', 1],
    ['with the Meta key', 'Control+Alt+Shift+Meta+KeyU', 0],
    ['without Shift', 'Control+Alt+KeyU', 0],
    ['without Alt', 'Control+Shift+KeyU', 0],
    ['without Control', 'Alt+Shift+KeyU', 0],
    ['another key', 'Control+Alt+Shift+KeyY', 0],
  ];
  for (const [name, keys, calls] of table) {
    const before = await opens();
    await page.keyboard.press(keys);
    await flush(page);
    assert.equal((await opens()) - before, calls, name);
    const last = await page.evaluate(() => window.__lastKey);
    assert.deepEqual(last, { code: keys.split('+').pop(), prevented: calls === 1 }, name);
  }

  // held down: the auto-repeats send nothing more
  const before = await opens();
  for (const key of ['Control', 'Alt', 'Shift']) await page.keyboard.down(key);
  for (let i = 0; i < 4; i += 1) await page.keyboard.down('KeyU');
  await page.keyboard.up('KeyU');
  for (const key of ['Shift', 'Alt', 'Control']) await page.keyboard.up(key);
  await flush(page);
  assert.equal((await opens()) - before, 1);
  assert.deepEqual((await view.calls()).find((c) => c.command === 'gray_update_open_enrollment'), {
    command: 'gray_update_open_enrollment',
  });

  // a refusal is ignored: nothing is shown, nothing is logged
  await view.setReply('gray_update_open_enrollment', { error: '当前安装形式不支持灰度更新。' });
  await page.keyboard.press('Control+Alt+Shift+KeyU');
  await flush(page);
  assert.equal(await page.textContent('#machine-code-status'), '');
  await view.close();
});

test('the shortcut exists only on platforms named Win or Linux', async () => {
  const table = [
    ['Win32', 1],
    ['Linux x86_64', 1],
    ['MacIntel', 0],
    ['iPhone', 0],
    ['linux', 0],
    ['', 0],
  ];
  const view = await openVersions(env, { gray_update_status: { ok: NOT_ENROLLED }, gray_update_open_enrollment: { ok: null } });
  const { page } = view;
  for (const [platform, calls] of table) {
    // the latest definition wins on each load
    await page.addInitScript((name) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => name, configurable: true });
    }, platform);
    await page.reload();
    await page.waitForFunction(() => window.__pageTest.record.calls.length > 0);
    assert.equal(await page.evaluate(() => navigator.platform), platform);
    await page.keyboard.press('Control+Alt+Shift+KeyU');
    await flush(page);
    assert.equal((await commands(view)).filter((c) => c === 'gray_update_open_enrollment').length, calls, platform);
  }
  await view.close();
});
