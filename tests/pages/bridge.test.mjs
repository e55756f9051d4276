// The harness itself: the scripted bridge that stands in for the desktop
// bridge, and the checks that fail a page test.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'fixture' });
});
after(async () => {
  await env?.close();
});

const logLines = (page) => page.$$eval('#log li', (items) => items.map((li) => li.textContent));

test('replies, rejections, held calls and events reach the page script', async () => {
  const view = await env.open('/test/bridge.html', {
    bridge: {
      label: 'prefs',
      replies: {
        app_info: { ok: { version: '0.3.20', os: 'windows' } },
        local_server_start: { error: '这台电脑上还没有设置服务' },
        servers_get: { hold: true },
      },
    },
  });
  const { page } = view;
  await page.waitForFunction(() => document.querySelector('#log').textContent.includes('ready'));
  assert.deepEqual(await logLines(page), [
    'label prefs',
    'reply {"version":"0.3.20","os":"windows"}',
    'rejected string 这台电脑上还没有设置服务',
    'ready',
  ]);
  assert.deepEqual(await view.calls(), [
    { command: 'app_info' },
    { command: 'local_server_start', args: { later: true } },
    { command: 'servers_get' },
  ]);

  assert.equal(await view.settle('servers_get', { ok: { current: null, servers: [] } }), true);
  await view.emit('window://shown', 'prefs');
  await page.click('#stop');
  await view.emit('window://shown', 'ignored after unlisten');
  await page.waitForFunction(() => document.querySelectorAll('#log li').length === 6);
  assert.deepEqual((await logLines(page)).slice(4), ['held {"current":null,"servers":[]}', 'shown "prefs"']);
  await view.close();
});

test('an unscripted command is a problem the test sees', async () => {
  const view = await env.open('/test/bridge.html', {
    bridge: { label: 'prefs', replies: { app_info: { ok: null } } },
    allowProblems: true,
  });
  await view.page.waitForFunction(() => document.querySelector('#log').textContent.includes('ready'));
  const { unscripted } = await view.record();
  assert.deepEqual(unscripted, ['local_server_start', 'servers_get']);
  await assert.rejects(view.expectClean());
  await view.close();
});

test('without a bridge the page finds none', async () => {
  const view = await env.open('/starting.html', { bridge: null });
  assert.equal(await view.page.evaluate(() => typeof window.__desktopBridge), 'undefined');
  await view.close();
});

test('closing a page with a policy violation fails the test', async () => {
  const view = await env.open('/test/inline-script.html');
  await view.page.waitForFunction(() => document.getElementById('module').textContent === 'module ran');
  await assert.rejects(view.close(), /policy violations/);
});
