// The local home's phases, as the local server status and its event name them.
export const Phase = Object.freeze({
  off: 'off',
  stopped: 'stopped',
  starting: 'starting',
  running: 'running',
  failing: 'failing',
  updating: 'updating',
  restarting: 'restarting',
});

// The work on the local home, as the status's `work` key names it: one piece
// at a time, whichever window began it. `settle` is a launch, or a start's
// own first step, finishing what a killed run left on the home.
export const Work = Object.freeze({
  backup: 'backup',
  restore: 'restore',
  export: 'export',
  import: 'import',
  erase: 'erase',
  setup: 'setup',
  settle: 'settle',
});

// Why a failing home failed, as the status names it beside the phase. A
// cause in SAID_FAILURES has a sentence of its own in every language
// (desktop.server.failed.<word>, the status's paths filling it); one in
// DETAILS_FAILURES is shown with the way to the details alone, which tell why.
export const SAID_FAILURES = Object.freeze([
  'log',
  'ownerKey',
  'stateBusy',
  'stateLock',
  'record',
  'store',
  'live',
  'erase',
  'disk',
  'readOnly',
  'configFull',
  'configReadOnly',
  'folderLock',
]);
// The causes that name a folder's disk: the data folder's (disk, readOnly)
// or the configuration folder's (configFull, configReadOnly). Their paths are
// the folder; or, where it could not be made, the folder above it that is
// there, then the folder itself (desktop.server.failedUnmade.<word>).
export const DISK_FAILURES = Object.freeze(['disk', 'readOnly', 'configFull', 'configReadOnly']);
export const DETAILS_FAILURES = Object.freeze(['launch', 'ended', 'other']);
