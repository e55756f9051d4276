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
