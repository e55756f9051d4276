// The device enrollment page in the window "gray-enrollment", with a scripted
// bridge in place of the native gray-update commands.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { commands, ENROLLED, flush, focusWindow, NOT_ENROLLED, NOT_SUPPORTED } from './gray-pages.mjs';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

const CODE = 'AbCdEfGhIj0123456789';

async function openEnrollment(replies) {
  const view = await env.open('/gray-enrollment.html', { bridge: { label: 'gray-enrollment', replies } });
  await view.page.waitForFunction(() => document.readyState === 'complete');
  await flush(view.page);
  return view;
}

// What the page shows and where the focus is.
const state = (page) =>
  page.evaluate(() => {
    const status = document.getElementById('enrollment-status');
    return {
      status: status.textContent,
      error: status.classList.contains('error'),
      form: !document.getElementById('enrollment-form').hidden,
      openVersions: !document.getElementById('open-versions').hidden,
      focus: document.activeElement?.id || null,
    };
  });

const ENROLLED_VIEW = { status: '此电脑已登记。', error: false, form: false, openVersions: true, focus: 'open-versions' };
const FORM_VIEW = { status: '', error: false, form: true, openVersions: false, focus: 'device-name' };

async function submit(page, name, code) {
  await page.fill('#device-name', name);
  await page.fill('#enrollment-code', code);
  await page.click('button[type="submit"]');
  await flush(page);
}

test('lays out the form as the status read says', async () => {
  const table = [
    ['supported, not enrolled', { ok: NOT_ENROLLED }, FORM_VIEW],
    ['enrolled', { ok: ENROLLED }, ENROLLED_VIEW],
    [
      'not supported',
      { ok: NOT_SUPPORTED },
      { status: '此安装形式无法登记更新。', error: true, form: false, openVersions: false, focus: null },
    ],
    [
      'a refused read',
      { error: '此窗口无法执行该操作。' },
      { status: '暂时无法读取设备登记状态。请重新打开邀请入口后再试。', error: true, form: false, openVersions: false, focus: null },
    ],
  ];
  for (const [name, reply, expected] of table) {
    const view = await openEnrollment({ gray_update_status: reply });
    assert.deepEqual(await state(view.page), expected, name);
    assert.deepEqual(await view.calls(), [{ command: 'gray_update_status' }], name);
    await view.close();
  }

  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED } });
  const { page } = view;
  assert.equal(await page.title(), 'Quillmar · 设备登记');
  assert.equal(await page.textContent('h1'), '登记灰度更新');
  assert.equal(await page.getAttribute('#enrollment-status', 'role'), 'status');
  assert.equal(await page.textContent('#open-versions'), '打开版本管理');
  assert.equal(await page.textContent('#enrollment-form > p'), '输入管理员提供的一次性登记码。登记后，管理员可以为此电脑分配版本。');
  assert.deepEqual(await page.$$eval('label', (ls) => ls.map((l) => [l.textContent, l.htmlFor])), [
    ['设备名称', 'device-name'],
    ['一次性登记码', 'enrollment-code'],
  ]);
  const fields = await page.evaluate(() =>
    ['device-name', 'enrollment-code'].map((id) => {
      const f = document.getElementById(id);
      return {
        required: f.required,
        min: f.minLength,
        max: f.maxLength,
        autocomplete: f.getAttribute('autocomplete'),
        spellcheck: f.getAttribute('spellcheck'),
        autocapitalize: f.getAttribute('autocapitalize'),
      };
    }),
  );
  assert.deepEqual(fields, [
    { required: true, min: -1, max: 64, autocomplete: 'off', spellcheck: null, autocapitalize: null },
    { required: true, min: 20, max: 20, autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off' },
  ]);
  assert.equal(await page.textContent('button[type="submit"]'), '登记此电脑');
  await view.close();
});

test('outside the application the first read fails', async () => {
  const view = await env.open('/gray-enrollment.html', { bridge: null });
  await view.page.waitForFunction(() => document.getElementById('enrollment-status').textContent !== '');
  assert.deepEqual(await state(view.page), {
    status: '暂时无法读取设备登记状态。请重新打开邀请入口后再试。',
    error: true,
    form: false,
    openVersions: false,
    focus: null,
  });
  await view.close();
});

test('reads the status again on focus until the form is shown', async () => {
  const view = await openEnrollment({ gray_update_status: [{ ok: NOT_SUPPORTED }, { error: '无法访问本机灰度凭据' }, { ok: NOT_ENROLLED }] });
  const { page } = view;
  await focusWindow(view);
  assert.equal((await state(page)).status, '暂时无法读取设备登记状态。请重新打开邀请入口后再试。');
  await focusWindow(view);
  assert.deepEqual(await state(page), FORM_VIEW);
  await focusWindow(view);
  await focusWindow(view);
  assert.equal((await commands(view)).length, 3);
  await view.close();
});

test('reads the status once at a time', async () => {
  const view = await openEnrollment({ gray_update_status: { hold: true } });
  await focusWindow(view);
  await focusWindow(view);
  assert.deepEqual(await commands(view), ['gray_update_status']);
  await view.settle('gray_update_status', { ok: ENROLLED });
  await flush(view.page);
  assert.deepEqual(await state(view.page), ENROLLED_VIEW);
  // enrolled: a focus reads again and stays enrolled
  await view.setReply('gray_update_status', { ok: ENROLLED });
  await focusWindow(view);
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_status']);
  assert.deepEqual(await state(view.page), ENROLLED_VIEW);
  await view.close();
});

test('enrolls with the trimmed name and code', async () => {
  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED }, gray_update_enroll: { hold: true } });
  const { page } = view;
  await page.fill('#device-name', '  设计部的电脑 ');
  // typing stops at 20 characters; a value put there another way is trimmed too
  await page.evaluate((code) => {
    document.getElementById('enrollment-code').value = code;
  }, ` ${CODE.toLowerCase()}\t`);
  await page.click('button[type="submit"]');
  await flush(page);
  assert.deepEqual((await view.calls())[1], {
    command: 'gray_update_enroll',
    args: { input: { name: '设计部的电脑', code: CODE.toLowerCase() } },
  });
  // while it runs the form cannot be used again
  assert.equal((await state(page)).status, '正在登记此电脑…');
  assert.deepEqual(
    await page.$$eval('#device-name, #enrollment-code, button[type="submit"]', (els) => els.map((e) => e.disabled)),
    [true, true, true],
  );
  await page.evaluate(() => document.getElementById('enrollment-form').requestSubmit());
  await focusWindow(view);
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_enroll']);

  await view.settle('gray_update_enroll', { ok: ENROLLED });
  await flush(page);
  assert.deepEqual(await state(page), { ...ENROLLED_VIEW, status: '已登记此电脑。收到版本分配后即可检查更新。' });
  // the form is reset for a later use
  assert.deepEqual([await page.inputValue('#device-name'), await page.inputValue('#enrollment-code')], ['', '']);
  await view.close();
});

test('turns each refusal word into its sentence and lets the user try again', async () => {
  const table = [
    ['invalid_input', '请填写有效的设备名称和 20 位登记码。'],
    ['code_rejected', '登记码无效、已过期或已使用。请联系管理员获取新码。'],
    ['network', '无法连接登记服务。请检查网络后重试。'],
    ['local_credential', '无法读取或保存本机登记信息。请检查本机权限，必要时向管理员获取新码。'],
    ['busy', '暂时无法登记。请稍后重试。'],
    ['unavailable', '暂时无法完成登记，请稍后重试。'],
    ['此窗口无法执行该操作。', '暂时无法完成登记，请稍后重试。'],
    ['invalid args `input` for command `gray_update_enroll`', '暂时无法完成登记，请稍后重试。'],
    ['toString', '暂时无法完成登记，请稍后重试。'],
  ];
  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED } });
  const { page } = view;
  for (const [word, sentence] of table) {
    await view.setReply('gray_update_enroll', { error: word });
    await submit(page, '前台', CODE);
    assert.deepEqual(await state(page), { status: sentence, error: true, form: true, openVersions: false, focus: 'enrollment-code' }, word);
    assert.deepEqual(
      await page.$$eval('#device-name, #enrollment-code, button[type="submit"]', (els) => els.map((e) => e.disabled)),
      [false, false, false],
      word,
    );
  }
  assert.equal((await commands(view)).filter((c) => c === 'gray_update_enroll').length, table.length);
  await view.close();
});

test('an already enrolled computer ends as a newly enrolled one does', async () => {
  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED }, gray_update_enroll: { error: 'already_enrolled' } });
  await submit(view.page, '前台', CODE);
  assert.deepEqual(await state(view.page), ENROLLED_VIEW);
  await view.close();
});

test('refuses input that cannot be a valid enrollment before sending it', async () => {
  const table = [
    ['a name of spaces only', '   ', CODE],
    ['a code with a hyphen', '前台', 'ABCDE-FGHIJ012345678'],
    ['a code with a non-ASCII letter', '前台', 'ÄBCDEFGHIJ0123456789'],
    ['a code of spaces around 18 characters', '前台', ' ABCDEFGHIJ01234567 '],
  ];
  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED } });
  const { page } = view;
  for (const [name, deviceName, code] of table) {
    await submit(page, deviceName, code);
    const got = await state(page);
    assert.deepEqual([got.status, got.error, got.form], ['请填写设备名称和 20 位登记码。', true, true], name);
  }
  assert.deepEqual(await commands(view), ['gray_update_status']);
  await view.close();
});

test('the browser stops a short code, and a longer one cannot be typed', async () => {
  const view = await openEnrollment({ gray_update_status: { ok: NOT_ENROLLED } });
  const { page } = view;
  await page.fill('#device-name', '前台');
  await page.click('#enrollment-code');
  await page.keyboard.type(CODE.slice(0, 19));
  await page.click('button[type="submit"]');
  await flush(page);
  assert.equal(await page.evaluate(() => document.getElementById('enrollment-code').validity.tooShort), true);
  assert.equal((await state(page)).status, '');
  await page.keyboard.type('XY');
  assert.equal(await page.inputValue('#enrollment-code'), `${CODE.slice(0, 19)}X`);
  // an empty name is the browser's to refuse as well
  await page.fill('#device-name', '');
  await page.click('button[type="submit"]');
  await flush(page);
  assert.equal((await state(page)).status, '');
  assert.deepEqual(await commands(view), ['gray_update_status']);
  await view.close();
});

test('opens the version manager from the enrolled state', async () => {
  const view = await openEnrollment({ gray_update_status: { ok: ENROLLED }, gray_update_open_versions: { hold: true } });
  const { page } = view;
  await page.click('#open-versions');
  assert.equal(await page.isDisabled('#open-versions'), true);
  // disabled while it runs: no second call, and no status read on focus
  await page.evaluate(() => document.getElementById('open-versions').click());
  await focusWindow(view);
  assert.deepEqual(await view.calls(), [{ command: 'gray_update_status' }, { command: 'gray_update_open_versions' }]);
  await view.settle('gray_update_open_versions', { ok: null });
  await flush(page);
  assert.deepEqual(await state(page), ENROLLED_VIEW);
  assert.equal(await page.isEnabled('#open-versions'), true);

  await view.setReply('gray_update_open_versions', { error: '这台设备尚未登记。' });
  await page.click('#open-versions');
  await flush(page);
  assert.deepEqual(await state(page), { ...ENROLLED_VIEW, status: '无法打开版本管理。可从「工作区」菜单重试。', error: true });
  await view.close();
});
