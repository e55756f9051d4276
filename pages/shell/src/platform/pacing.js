// The step pacer (setup progress) and the busy guard (one operation at a time).

const timers = () => ({
  setTimeout: (...a) => globalThis.setTimeout(...a),
  clearTimeout: (...a) => globalThis.clearTimeout(...a),
  now: () => Date.now(),
});

// Applies queued changes in arrival order, each at least `gap` ms after the
// previous one was applied.
export function createStepPacer(apply, { gap = 500, clock = timers() } = {}) {
  const queue = [];
  let lastAt = -Infinity;
  let timer = null;
  let stopped = false;
  let waiters = [];

  const release = () => {
    const done = waiters;
    waiters = [];
    for (const resolve of done) resolve();
  };
  const pump = () => {
    timer = null;
    while (!stopped && queue.length) {
      const wait = lastAt + gap - clock.now();
      if (wait > 0) {
        timer = clock.setTimeout(pump, wait);
        return;
      }
      const change = queue.shift();
      lastAt = clock.now();
      apply(change);
    }
    release();
  };

  return {
    push(change) {
      if (stopped) return;
      queue.push(change);
      if (!timer) pump();
    },
    settled() {
      if (stopped || (!queue.length && !timer)) return Promise.resolve();
      return new Promise((resolve) => waiters.push(resolve));
    },
    stop() {
      stopped = true;
      queue.length = 0;
      if (timer) clock.clearTimeout(timer);
      timer = null;
      release();
    },
    get stopped() {
      return stopped;
    },
  };
}

// One named operation at a time; `onChange` hears the running name (or null).
export function createBusyGuard(onChange = () => {}) {
  let running = null;
  return {
    get running() {
      return running;
    },
    async run(name, operation) {
      if (running) return undefined;
      running = name;
      onChange(running);
      try {
        return await operation();
      } finally {
        running = null;
        onChange(null);
      }
    },
  };
}
