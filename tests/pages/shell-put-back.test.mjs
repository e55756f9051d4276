// The notice a window gives when a restore that a killed run left cut got
// its home back: once per put-back, in the window's own language.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';
import { openShell, prefsReplies, runningStatus, status, welcomeReplies } from './shell-fixture.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('a home put back after a cut restore is said once per put-back, in the window’s language, in either window', async () => {
  const body =
    '这台 PC 上的 Quillmar 已回到那次恢复之前的样子，没有丢失任何内容。要再次恢复备份，请前往偏好设置 › 服务器 › 备份，选择“恢复…”。';
  const notice = (page) => page.locator('dialog[open]').filter({ hasText: '上一次恢复没有完成' });
  // In the answer to the window's question.
  const prefs = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: runningStatus({ putBack: { at: 1 } }) } }));
  await notice(prefs.page).waitFor();
  assert.equal(await notice(prefs.page).locator('.dialog-body').innerText(), body);
  await notice(prefs.page).getByRole('button', { name: '关闭' }).last().click();
  await prefs.page.waitForSelector('dialog[open]', { state: 'detached' });
  // The same put-back again (an event built before the answer took it): not said twice.
  await prefs.emit('local-server://status', runningStatus({ putBack: { at: 1 } }));
  await prefs.emit('local-server://status', runningStatus());
  await prefs.page.waitForTimeout(100);
  assert.equal(await prefs.page.locator('dialog[open]').count(), 0);
  // Another put-back later: said again.
  await prefs.emit('local-server://status', runningStatus({ putBack: { at: 2 } }));
  await notice(prefs.page).waitFor();
  await prefs.close();

  // In an event only, in English.
  const welcome = await openShell(env, 'welcome', welcomeReplies(), { locale: 'en' });
  assert.equal(await welcome.page.locator('dialog[open]').count(), 0);
  await welcome.emit('local-server://status', status({ putBack: { at: 3 } }));
  const english = welcome.page.locator('dialog[open]').filter({ hasText: 'The last restore didn’t finish' });
  await english.waitFor();
  assert.equal(
    await english.locator('.dialog-body').innerText(),
    'Quillmar on this PC is as it was before that restore, and nothing was lost. To restore a backup again, go to Preferences › Servers › Backups and choose Restore….',
  );
  await welcome.close();
});
