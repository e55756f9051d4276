// What the shell page tests share: the status the native side answers, the
// replies a window needs to start, and opening the shell as a given window.
import { closedPort } from './instance-peer.mjs';

export const SHELL = '/shell/index.html';
export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0';
export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
// The clock of tests that move time: a Wednesday, 15:00 local time.
export const T0 = new Date(2026, 2, 11, 15, 0, 0).getTime();

// The local server status as the native side answers it.
export function status(overrides = {}) {
  return {
    bundled: true,
    installed: 'none',
    run: false,
    owner: false,
    phase: 'off',
    url: null,
    publicUrl: null,
    reach: false,
    usage: false,
    version: '0.3.20',
    dir: 'C:\\Users\\ana\\AppData\\Roaming\\com.pelda.quillmar\\desktop-home',
    systemName: null,
    serving: false,
    claim: null,
    backTo: null,
    held: false,
    heldUntil: null,
    tailnetDown: false,
    backups: { nightly: false, copyTo: null, files: [], problem: null },
    awake: false,
    eraseTo: null,
    erased: null,
    ...overrides,
  };
}

export const runningStatus = (overrides = {}) =>
  status({
    installed: 'app',
    run: true,
    owner: true,
    phase: 'running',
    url: 'http://127.0.0.1:4100',
    eraseTo: 'C:\\Users\\ana\\AppData\\Roaming\\com.pelda.quillmar\\erased-1773237600',
    ...overrides,
  });

const ok = (value) => ({ ok: value });

export function welcomeReplies(overrides = {}) {
  return {
    runners_list: ok([]),
    setup_state_get: ok(null),
    local_server_status: ok(status()),
    welcome_mode_take: ok(null),
    link_take: ok(null),
    servers_get: ok({ current: null, servers: [] }),
    discover: ok([]),
    tailscale_status: ok({ state: 'on' }),
    server_choose: ok(null),
    hide_window: ok(null),
    show_window: ok(null),
    ...overrides,
  };
}

export function prefsReplies(overrides = {}) {
  return {
    runners_list: ok([]),
    local_server_status: ok(runningStatus()),
    servers_get: ok({ current: 'http://127.0.0.1:4100', servers: ['http://127.0.0.1:4100'] }),
    workspaces_get: ok([]),
    app_info: ok({ version: '0.3.20', os: 'windows', arch: 'x86_64', system: null, graphics: null }),
    autostart_get: ok(false),
    keep_running: ok({ autoLogin: null, autoRestart: null }),
    tray_visible: ok(null),
    tailscale_status: ok({ state: 'on' }),
    ...overrides,
  };
}

// Every loopback address may be refused: the server checks try closed ports
// on purpose (and the local screen always asks 127.0.0.1:3000).
export const loopbackFailures = (url) => /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?\/api\/instance$/.test(url);

// Opens the shell page as window `label`; `locale` is stored unless null.
export async function openShell(env, label, replies, { locale = 'zh-Hans', storage = {}, ...options } = {}) {
  const seeded = { ...storage };
  if (locale !== null) seeded['tandrel.desktop.locale'] = JSON.stringify(locale);
  const view = await env.open(SHELL, {
    bridge: { label, replies },
    userAgent: WINDOWS_UA,
    storage: seeded,
    expectFailedRequests: loopbackFailures,
    ...options,
  });
  await view.page.waitForSelector(label === 'prefs' ? '.prefs' : label === 'welcome' ? 'main.welcome' : 'main');
  return view;
}

// The commands called so far, without the arguments.
export const commandNames = async (view) => (await view.calls()).map((c) => c.command);
// The calls of one command.
export const callsOf = async (view, command) => (await view.calls()).filter((c) => c.command === command);

export { closedPort };
