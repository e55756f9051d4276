// The runner store: runner homes paired with this computer. This program has
// none, so the list stays empty and every part that needs one stays hidden.
export function createRunnerStore(host) {
  let runners = [];
  const listeners = new Set();
  const set = (list) => {
    runners = list;
    for (const listener of listeners) listener(runners);
  };
  const load = () =>
    host.listRunners().then(
      (list) => {
        set(Array.isArray(list) ? list : []);
        for (const runner of runners) if (runner?.running) host.send(runner.homeId, 'status').catch(() => {});
      },
      () => {},
    );
  return {
    get runners() {
      return runners;
    },
    start() {
      host.onRunnerLine(() => {});
      host.onRunnerState(() => load());
      host.onShown((label) => label === host.window && load());
      load();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
