import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createHost, platformOf, roleOf } from '../src/platform/host.js';

function recordingBridge(label = 'prefs') {
  const calls = [];
  const listeners = [];
  return {
    calls,
    listeners,
    label,
    invoke(command, args) {
      calls.push([command, args]);
      return Promise.resolve(null);
    },
    listen(event, handler) {
      // confirmed only when the test says so
      const entry = { event, handler, removed: false };
      const confirmed = new Promise((resolve) => (entry.confirm = () => resolve(() => (entry.removed = true))));
      listeners.push(entry);
      return confirmed;
    },
  };
}

test('roles and platforms', () => {
  for (const [label, role] of [['welcome', 'welcome'], ['prefs', 'prefs'], ['notch', 'notch'], ['popover', 'popover'], ['main', 'popover'], ['Prefs', 'popover'], [undefined, 'popover']])
    assert.equal(roleOf(label), role);
  const cases = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'windows'],
    ['something WINDOWS something', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15', 'mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['', 'linux'],
  ];
  for (const [ua, platform] of cases) assert.equal(platformOf(ua), platform, ua);
});

test('each operation sends its command with every argument key, null when not given', async () => {
  const bridge = recordingBridge();
  const host = createHost(bridge, 'Windows');
  await host.localServer();
  await host.stopLocalServer(false);
  await host.stopLocalServer(true, 60);
  await host.chooseServer('https://example.com');
  await host.setLocalBackups(true, null);
  await host.siteFetch('https://example.com', 'GET', '/api/app/me');
  await host.installLocalServer({ reach: false, usage: true });
  await host.hideWindow('welcome');
  assert.deepEqual(bridge.calls, [
    ['local_server_status', {}],
    ['local_server_stop', { forget: false, minutes: null }],
    ['local_server_stop', { forget: true, minutes: 60 }],
    ['server_choose', { server: 'https://example.com', page: null }],
    ['local_server_backups_set', { nightly: true, copyTo: null }],
    ['site_fetch', { server: 'https://example.com', method: 'GET', path: '/api/app/me', body: null }],
    ['local_server_install', { choice: { reach: false, usage: true } }],
    ['hide_window', { name: 'welcome' }],
  ]);
  assert.equal(host.window, 'prefs');
  assert.equal(host.platform, 'windows');
  assert.equal(host.fake, false);
});

test('a rejection reaches the caller as the text the native side gave', async () => {
  const host = createHost({ label: 'welcome', invoke: () => Promise.reject('cancelled'), listen: async () => () => {} });
  await assert.rejects(host.installLocalServer({}), (e) => e === 'cancelled');
  const throwing = createHost({ label: 'welcome', invoke: () => { throw 'boom'; }, listen: async () => () => {} });
  await assert.rejects(throwing.localServer(), (e) => e === 'boom');
});

test('events hand the payload over; an early unsubscribe still removes the listener', async () => {
  const bridge = recordingBridge();
  const host = createHost(bridge);
  const seen = [];
  const stop = host.onLocalServer((p) => seen.push(p));
  const early = host.onShown(() => seen.push('never'));
  early();
  await new Promise((r) => setImmediate(r));
  const [status, shown] = bridge.listeners;
  assert.equal(shown.removed, false);
  status.confirm();
  shown.confirm();
  await new Promise((r) => setImmediate(r));
  assert.equal(status.event, 'local-server://status');
  assert.equal(shown.event, 'window://shown');
  assert.equal(shown.removed, true, 'cancelled before the bridge confirmed');
  status.handler({ event: 'local-server://status', id: 1, payload: { phase: 'running' } });
  assert.deepEqual(seen, [{ phase: 'running' }]);
  stop();
  assert.equal(status.removed, true);
});
