import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

import { Phase, Work, createBusyGuard } from '../platform/index.js';
import { useHost } from './context.js';

export const DEFAULT_STATUS = Object.freeze({
  bundled: false,
  installed: 'none',
  run: false,
  owner: false,
  phase: Phase.off,
  url: null,
  publicUrl: null,
  reach: false,
  usage: true,
  version: null,
  dir: '~/.quillmar',
  systemName: null,
  serving: false,
  claim: null,
  backTo: null,
  held: false,
  heldUntil: null,
  tailnetDown: false,
  backups: { nightly: true, copyTo: null, files: [], problem: null },
  awake: false,
  eraseTo: null,
  erased: null,
});

// A ref that is true while the component is on screen: answers for a
// component that left are dropped.
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// The latest value, for handlers registered once.
export function useLatest(value) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

// Runs `action` whenever the window is shown again with this role.
export function useShown(role, action) {
  const host = useHost();
  const latest = useLatest(action);
  useEffect(() => host.onShown((label) => label === role && latest.current()), [host, role]);
}

// The window's busy guard: the one piece of work its pages run on the local
// home, kept for as long as it runs, whichever tab is shown meanwhile. `work`
// is the status' word for work on the home that another window (or nothing
// on screen) began: it shows as this window's own would.
export function useBusy(work = null) {
  const [running, setRunning] = useState(null);
  const [guard] = useState(() => createBusyGuard((name) => setRunning(name)));
  const shown = running ?? (typeof work === 'string' && work ? work : null);
  return useMemo(() => ({ running: shown, run: (name, operation) => guard.run(name, operation) }), [shown, guard]);
}

// Whether a start or a stop waits for the window's busy guard: work on the
// home refuses them, but while it finishes what its last run left a stop is
// answered at once and a start waits for its end.
export const startStopWait = (busy) => !!busy.running && busy.running !== Work.settle;

export function useLocalStatus() {
  const host = useHost();
  const mounted = useMounted();
  const [status, setStatus] = useState(DEFAULT_STATUS);
  useEffect(() => {
    host.localServer().then(
      (s) => mounted.current && s && typeof s === 'object' && setStatus(s),
      () => {},
    );
    return host.onLocalServer((s) => mounted.current && s && typeof s === 'object' && setStatus(s));
  }, [host]);
  return status;
}

export function useTailscale() {
  const host = useHost();
  const mounted = useMounted();
  const [state, setState] = useState(null);
  useEffect(() => {
    const ask = () =>
      host.tailscale().then(
        (s) => mounted.current && setState(s && typeof s === 'object' ? s : { state: 'missing' }),
        () => mounted.current && setState({ state: 'missing' }),
      );
    ask();
    window.addEventListener('focus', ask);
    return () => window.removeEventListener('focus', ask);
  }, [host]);
  return state;
}

export function useAppInfo() {
  const host = useHost();
  const mounted = useMounted();
  const [info, setInfo] = useState(null);
  useEffect(() => {
    host.appInfo().then(
      (i) => mounted.current && setInfo(i ?? null),
      () => {},
    );
  }, [host]);
  return info;
}

export function useWorkspaces() {
  const host = useHost();
  const mounted = useMounted();
  const [list, setList] = useState([]);
  useEffect(() => {
    const ask = () =>
      host.workspaces().then(
        (w) => mounted.current && Array.isArray(w) && setList(w),
        () => {},
      );
    ask();
    return host.onWorkspacesChanged(ask);
  }, [host]);
  return list;
}

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves with the promise's value, or with `fallback` after `ms`.
export const race = (promise, ms, fallback = null) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
