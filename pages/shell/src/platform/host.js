// The host adapter: every native command and event of the app passes here,
// and nothing else touches the desktop bridge.

export const ROLES = ['popover', 'welcome', 'prefs', 'notch'];

export function roleOf(label) {
  return ROLES.includes(label) ? label : 'popover';
}

export function platformOf(userAgent) {
  const ua = String(userAgent ?? '');
  if (/windows/i.test(ua)) return 'windows';
  if (ua.includes('Macintosh') || ua.includes('Mac OS X')) return 'mac';
  return 'linux';
}

// (operation, command, argument names). Arguments absent from the call are
// sent as null, so every call carries the same object shape.
const COMMANDS = [
  ['localServer', 'local_server_status', []],
  ['installLocalServer', 'local_server_install', ['choice']],
  ['cancelLocalSetup', 'local_server_cancel', []],
  ['startLocalServer', 'local_server_start', []],
  ['stopLocalServer', 'local_server_stop', ['forget', 'minutes']],
  ['restartLocalServer', 'local_server_restart', []],
  ['setLocalReach', 'local_server_reach', ['on']],
  ['stopLocalReach', 'local_server_reach_stop', []],
  ['setLocalUsage', 'local_server_usage', ['on']],
  ['backupLocalServer', 'local_server_backup', []],
  ['setLocalBackups', 'local_server_backups_set', ['nightly', 'copyTo']],
  ['restoreLocalServer', 'local_server_restore', ['file']],
  ['eraseLocalServer', 'local_server_erase', []],
  ['localDiagnostics', 'local_server_diagnostics', []],
  ['keepRunning', 'keep_running', []],
  ['openSystemSettings', 'open_system_settings', ['page']],
  ['tailscale', 'tailscale_status', []],
  ['openTailscale', 'tailscale_open', ['page']],
  ['discover', 'discover', []],
  ['servers', 'servers_get', []],
  ['chooseServer', 'server_choose', ['server', 'page']],
  ['removeServer', 'server_remove', ['server']],
  ['signOutServer', 'server_sign_out', ['server']],
  ['workspaces', 'workspaces_get', []],
  ['addWorkspace', 'welcome_add', []],
  ['welcomeMode', 'welcome_mode_take', []],
  ['takeLink', 'link_take', []],
  ['pairLinkInfo', 'pair_link_info', ['server', 'code']],
  ['setupState', 'setup_state_get', []],
  ['showWindow', 'show_window', ['name']],
  ['hideWindow', 'hide_window', ['name']],
  ['openExternal', 'open_external', ['url']],
  ['revealFolder', 'reveal_folder', ['path']],
  ['pickFolder', 'pick_folder', []],
  ['siteFetch', 'site_fetch', ['server', 'method', 'path', 'body']],
  ['appInfo', 'app_info', []],
  ['autostart', 'autostart_get', []],
  ['setAutostart', 'autostart_set', ['on']],
  ['setTrayVisible', 'tray_visible', ['show']],
  ['setSiteNotify', 'notify_site_set', ['on']],
  ['listRunners', 'runners_list', []],
  ['send', 'runner_send', ['homeId', 'line']],
  ['addRunner', 'runner_add', []],
  ['removeRunner', 'runner_remove', ['homeId']],
  ['askToPair', 'pair_ask', ['server', 'org']],
  ['setTrayState', 'set_tray_state', ['state']],
  ['quit', 'quit_app', []],
  ['notify', 'notify', ['title', 'body']],
  ['installUpdate', 'update_install', []],
  ['cancelUpdate', 'update_cancel', []],
  ['setNotch', 'notch_set', ['on']],
  ['notchInfo', 'notch_info', []],
  ['notchPlace', 'notch_place', ['width', 'height']],
  ['thisMacReply', 'this_mac_reply', ['id', 'ok', 'data']],
  ['setAppMenu', 'app_menu_set', ['labels']],
  ['thisMacListening', 'this_mac_listening', []],
  ['syncLocalHomes', 'local_server_sync', ['rotate']],
  ['screenAccess', 'screen_access', []],
  ['requestScreenAccess', 'screen_request', []],
  ['diskAccess', 'disk_access', []],
  ['askLocalNetwork', 'network_ask', []],
  ['openPrivacy', 'privacy_open', ['pane']],
  ['setSetupState', 'setup_state_set', ['state']],
];

const EVENTS = [
  ['onShown', 'window://shown'],
  ['onLocalServer', 'local-server://status'],
  ['onSetupStep', 'local-server://step'],
  ['onLocalReach', 'local-server://reach'],
  ['onRunnerLine', 'runner://line'],
  ['onRunnerState', 'runner://state'],
  ['onWorkspacesChanged', 'workspaces://changed'],
  ['onLinkPending', 'link://pending'],
  ['onUpdateProgress', 'update://progress'],
  ['onThisMacRequest', 'this-mac://request'],
  ['onMenuAction', 'menu://action'],
  ['onBadgeCounts', 'badge://counts'],
  ['onNewHost', 'host://new'],
];

export const COMMAND_OF = Object.fromEntries(COMMANDS.map(([op, command]) => [op, command]));

// The sentence the native side rejects a restore with when the user did not
// confirm it: the user said no, so a page reports nothing.
export const RESTORE_DECLINED = '已取消恢复';

// Subscribes; the returned function unsubscribes, also when the bridge has
// not yet confirmed the subscription.
function subscribe(bridge, event, handler) {
  let cancelled = false;
  let unlisten = null;
  Promise.resolve()
    .then(() => bridge.listen(event, (message) => handler(message?.payload)))
    .then(
      (stop) => {
        if (cancelled) stop?.();
        else unlisten = stop;
      },
      () => {},
    );
  return () => {
    cancelled = true;
    if (unlisten) {
      const stop = unlisten;
      unlisten = null;
      stop();
    }
  };
}

export function createHost(bridge, userAgent = globalThis.navigator?.userAgent) {
  const host = {
    window: roleOf(bridge.label),
    fake: false,
    platform: platformOf(userAgent),
  };
  for (const [op, command, names] of COMMANDS) {
    host[op] = (...values) => {
      const args = {};
      names.forEach((name, i) => {
        args[name] = values[i] === undefined ? null : values[i];
      });
      try {
        return Promise.resolve(bridge.invoke(command, args));
      } catch (error) {
        return Promise.reject(error);
      }
    };
  }
  for (const [op, event] of EVENTS) host[op] = (handler) => subscribe(bridge, event, handler);
  watchPutBack(host);
  host.checkServer = null; // filled in by the caller: it runs in the page
  return host;
}

// A home put back after a restore that a killed run left cut: the status
// carries it once ({ at }), in an answer or in an event, and the window says
// it once (`putBack()`, `onPutBack(handler)`, `dismissPutBack()`).
function watchPutBack(host) {
  const told = new Set();
  const listeners = new Set();
  let shown = null;
  const note = (status) => {
    const at = status?.putBack?.at;
    if (typeof at !== 'number' || told.has(at)) return;
    told.add(at);
    shown = { at };
    for (const listener of listeners) listener(shown);
  };
  const ask = host.localServer;
  host.localServer = (...values) =>
    ask(...values).then((status) => {
      note(status);
      return status;
    });
  const listen = host.onLocalServer;
  host.onLocalServer = (handler) =>
    listen((status) => {
      note(status);
      handler(status);
    });
  host.putBack = () => shown;
  host.onPutBack = (handler) => {
    listeners.add(handler);
    const stop = host.onLocalServer(() => {});
    return () => {
      listeners.delete(handler);
      stop();
    };
  };
  host.dismissPutBack = () => {
    shown = null;
    for (const listener of listeners) listener(null);
  };
}

// Outside the desktop app there is no bridge: every command fails, so each
// screen shows its failure branch instead of acting.
export function createDetachedHost(role, userAgent) {
  const refusing = {
    label: role,
    invoke: () => Promise.reject('no desktop bridge'),
    listen: () => Promise.resolve(() => {}),
  };
  return { ...createHost(refusing, userAgent), fake: true };
}
