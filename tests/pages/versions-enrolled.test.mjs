// The check and leave controls that the versions page shows for an enrolled
// computer, with a scripted bridge in place of the native gray-update commands.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { commands, ENROLLED, flush, focusWindow, layout, NOT_ENROLLED, NOT_SUPPORTED, openVersions } from './gray-pages.mjs';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

// The status line of the enrolled controls.
const grayStatus = (page) =>
  page.evaluate(() => {
    const line = document.querySelector('#private-version-controls .status');
    return { text: line.textContent, error: line.classList.contains('error') };
  });

test('shows each check result in its own sentence, and the time of the check', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED } });
  const { page } = view;
  const cdp = await env.context.newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Shanghai' });
  await page.clock.setFixedTime(new Date('2025-03-04T05:06:07Z'));
  const table = [
    ['awaiting_assignment', '此电脑已登记，正在等待管理员分配版本。', false],
    ['paused', '分配的版本已暂停，请等待管理员恢复。', false],
    ['up_to_date', '此电脑已达到管理员分配的版本。', false],
    ['unavailable', '分配的版本暂不可用，请联系管理员。', false],
    ['no_update', '此电脑暂时没有可安装的灰度更新。', false],
    ['enrollment_invalid', '此电脑的灰度登记已失效。退出灰度后，可用新的登记码重新登记。', true],
    ['declined', '已跳过本次更新。', false],
    ['installing', '已启动安装，完成后应用会重新打开。', false],
  ];
  for (const [word, text, error] of table) {
    await view.setReply('gray_update_check', { ok: word });
    await page.click('#gray-check');
    await flush(page);
    assert.deepEqual(await grayStatus(page), { text, error }, word);
  }
  const time = await page.evaluate(() => {
    const line = document.querySelector('.check-time');
    const t = line.querySelector('time');
    return { hidden: line.hidden, text: line.textContent, dateTime: t.dateTime };
  });
  assert.deepEqual(time, { hidden: false, text: '最近完成检查 2025/3/4 13:06', dateTime: '2025-03-04T05:06:07.000Z' });
  // the button has the focus back for the next check
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'gray-check');
  const checks = (await view.calls()).filter((c) => c.command === 'gray_update_check');
  assert.deepEqual(checks, table.map(() => ({ command: 'gray_update_check' })));
  await view.close();
});

test('a failed check shows the page sentence and no check time', async () => {
  const table = [
    ['a native refusal', { error: '另一个版本操作正在进行，请稍后重试。' }],
    ['a word outside the table', { ok: 'later' }],
    ['an inherited name', { ok: 'toString' }],
    ['not a word', { ok: { status: 'paused' } }],
    ['nothing', { ok: null }],
  ];
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED } });
  const { page } = view;
  for (const [name, reply] of table) {
    await view.setReply('gray_update_check', reply);
    await page.click('#gray-check');
    await flush(page);
    assert.deepEqual(await grayStatus(page), { text: '无法检查更新，请稍后再试。', error: true }, name);
    assert.equal(await page.isHidden('.check-time'), true, name);
  }
  await view.close();
});

test('a running check keeps both buttons and status reads still', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED }, gray_update_check: { hold: true } });
  const { page } = view;
  await page.click('#gray-check');
  await flush(page);
  assert.deepEqual(await grayStatus(page), { text: '正在检查更新…', error: false });
  assert.deepEqual(await page.$$eval('#gray-check, #gray-leave', (bs) => bs.map((b) => b.disabled)), [true, true]);
  // a focus while busy reads nothing, a second click sends nothing
  await focusWindow(view);
  await page.evaluate(() => document.getElementById('gray-check').click());
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_check']);
  await view.settle('gray_update_check', { ok: 'no_update' });
  await flush(page);
  assert.deepEqual(await grayStatus(page), { text: '此电脑暂时没有可安装的灰度更新。', error: false });
  assert.deepEqual(await page.$$eval('#gray-check, #gray-leave', (bs) => bs.map((b) => b.disabled)), [false, false]);
  await view.close();
});

test('a status read that ends during a check leaves the enrolled controls alone', async () => {
  const view = await openVersions(env, {
    gray_update_status: [{ ok: ENROLLED }, { hold: true }],
    gray_update_check: { hold: true },
  });
  const { page } = view;
  await focusWindow(view);
  await page.click('#gray-check');
  await view.settle('gray_update_status', { ok: NOT_ENROLLED });
  await flush(page);
  assert.equal(await page.locator('#gray-check').count(), 1);
  await view.settle('gray_update_check', { ok: 'paused' });
  await flush(page);
  assert.deepEqual(await grayStatus(page), { text: '分配的版本已暂停，请等待管理员恢复。', error: false });
  await view.close();
});

test('leaves only when the dialog is confirmed', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED }, gray_update_leave: { ok: NOT_ENROLLED } });
  const { page } = view;
  const dialogOpen = () => page.evaluate(() => document.querySelector('dialog').open);

  await page.click('#gray-leave');
  assert.equal(await dialogOpen(), true);
  assert.deepEqual(await page.$$eval('dialog h2, dialog p', (els) => els.map((e) => e.textContent)), [
    '退出此电脑的灰度更新？',
    '已安装的版本会保留。',
  ]);
  assert.deepEqual(
    await page.$$eval('dialog form button', (bs) => bs.map((b) => [b.textContent, b.value, b.classList.contains('secondary')])),
    [['取消', 'cancel', true], ['退出灰度', 'leave', false]],
  );
  assert.equal(await page.evaluate(() => document.activeElement.value), 'cancel');
  assert.equal(await page.getAttribute('dialog form', 'method'), 'dialog');

  // cancelling, by button or by Escape, sends nothing
  await page.click('dialog button[value="cancel"]');
  assert.equal(await dialogOpen(), false);
  await page.click('#gray-leave');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(), false);
  await flush(page);
  assert.deepEqual(await commands(view), ['gray_update_status']);

  await page.click('#gray-leave');
  await page.click('dialog button[value="leave"]');
  await flush(page);
  assert.deepEqual(await commands(view), ['gray_update_status', 'gray_update_leave']);
  assert.deepEqual(await view.calls().then((c) => c[1]), { command: 'gray_update_leave' });
  assert.deepEqual(await layout(page), { machineCode: true, enrolled: false });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'version-title');
  await view.close();
});

test('a leave that fails keeps the enrolled controls', async () => {
  const view = await openVersions(env, { gray_update_status: { ok: ENROLLED } });
  const { page } = view;
  const leave = async (reply) => {
    await view.setReply('gray_update_leave', reply);
    await page.click('#gray-leave');
    await page.click('dialog button[value="leave"]');
    await flush(page);
  };
  const failures = [
    ['a native refusal', { error: '无法退出灰度，请联网后重试。' }],
    ['a reply that is still enrolled', { ok: ENROLLED }],
    ['no reply object', { ok: null }],
  ];
  for (const [name, reply] of failures) {
    await leave(reply);
    assert.deepEqual(await layout(page), { machineCode: false, enrolled: true }, name);
    assert.deepEqual(await grayStatus(page), { text: '无法退出灰度更新，请稍后再试。', error: true }, name);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'gray-leave', name);
    assert.deepEqual(await page.$$eval('#gray-check, #gray-leave', (bs) => bs.map((b) => b.disabled)), [false, false], name);
  }
  // the reply decides whether the machine code block comes back
  await leave({ ok: NOT_SUPPORTED });
  assert.deepEqual(await layout(page), { machineCode: false, enrolled: false });
  assert.equal((await commands(view)).filter((c) => c === 'gray_update_leave').length, failures.length + 1);
  await view.close();
});
