// The local screen's flow: what the local home's status leads to, the form
// that sets it up, the setup's progress, and using a home that already runs.
import { Phase } from '../../platform/phase.js';

export const NAME_MAX = 80;

// Phases in which a backend runs from the home, or is on its way.
const IN_USE = [Phase.running, Phase.starting, Phase.updating, Phase.restarting];

export function classify(status, probe) {
  if (status.installed === 'app' && status.run && !status.owner) return { kind: 'form', ask: true };
  // Paused by the user ("until I start it", or for a time): it stays set to
  // run, yet nothing runs until it is started.
  if (status.installed === 'app' && status.run && status.held && !IN_USE.includes(status.phase))
    return { kind: 'held', until: typeof status.heldUntil === 'number' ? status.heldUntil : null };
  if (status.run) return { kind: 'running', server: status.publicUrl ?? status.url ?? '' };
  if (status.installed === 'terminal')
    return status.serving && status.url ? { kind: 'already', server: status.url, claim: status.claim } : { kind: 'stopped' };
  if (status.installed !== 'app' && probe) return { kind: 'already', server: probe, claim: null };
  return { kind: 'form', ask: !(status.installed === 'app' && status.owner) };
}

// What "Open it" does with the home as the latest status has it: open the
// address of a home that runs (or is shared, which the native side starts),
// wait while work on the home runs or the home is on its way (`afterWork`:
// work just ended, whose end starts a home it stopped), look again at a home
// no longer set to run, or say why it cannot.
export function openTarget(status, afterWork = false) {
  const work = typeof status?.work === 'string' && status.work ? status.work : null;
  if (work) return { wait: work };
  const server = status?.publicUrl ?? (status?.phase === Phase.running ? status.url : null);
  if (server) return { server };
  if (!status?.run) return { again: true };
  const onItsWay = status.phase === Phase.starting || (afterWork && status.phase === Phase.stopped && !status.held);
  return onItsWay ? { wait: 'starting' } : { why: true };
}

// The step a failure is pinned on: the first failed, else the first active,
// else the first not yet finished, else the last.
export function currentStep(steps, last) {
  return (
    steps.find((s) => last[s] === 'failed') ??
    steps.find((s) => last[s] === 'active') ??
    steps.find((s) => last[s] !== 'done' && last[s] !== 'warn') ??
    steps[steps.length - 1]
  );
}

export const HERE_START = Object.freeze({
  view: null,
  status: null,
  form: Object.freeze({ name: '', email: '', reach: false, usage: true, refused: false }),
  setup: null,
  stage: null,
  use: Object.freeze({ problem: null, checking: false }),
  // The latest status the window heard of (`heard`: an event told it since
  // the window last asked), and what a pressed "Open it" waits for.
  now: null,
  heard: false,
  opening: null,
  // Start on a held home: while it is asked for, and the text of its
  // refusal ({ key, values }).
  starting: Object.freeze({ busy: false, problem: null }),
});

const changeSetup = (state, change) => (state.setup ? { ...state, setup: { ...state.setup, ...change } } : state);

export function hereReducer(state, action) {
  switch (action.type) {
    case 'enter':
      return { ...state, view: null, use: { ...state.use, problem: null }, opening: null, heard: false, starting: HERE_START.starting };
    // The answer to the window's question: the latest only if no event came
    // meanwhile (the probe that follows it may take a while).
    case 'replied':
      return state.heard ? state : { ...state, now: action.status };
    // The status arrived: it prefills the form (a name only while none is
    // typed) and decides the view.
    case 'found': {
      const s = action.status;
      const name = !state.form.name && typeof s.systemName === 'string' ? s.systemName.slice(0, NAME_MAX) : state.form.name;
      return {
        ...state,
        status: s,
        now: state.now ?? s,
        form: { ...state.form, name, reach: !!s.reach, usage: !!s.usage },
        view: classify(s, action.probe),
      };
    }
    case 'now':
      return { ...state, now: action.status, heard: true };
    case 'opening':
      return { ...state, opening: action.opening };
    case 'startAsked':
      return { ...state, opening: null, starting: { busy: true, problem: null } };
    case 'startAnswered':
      return { ...state, starting: { busy: false, problem: action.problem ?? null } };
    case 'field':
      return { ...state, form: { ...state.form, [action.field]: action.value } };
    case 'refuse':
      return { ...state, form: { ...state.form, refused: true } };
    case 'setupStart':
      return { ...state, stage: null, setup: { steps: action.steps, changes: [], activeAt: action.at, end: 'running' } };
    case 'setupStep':
      return state.setup
        ? changeSetup(state, {
            changes: [...state.setup.changes, action.change],
            activeAt: action.change.state === 'active' ? action.at : state.setup.activeAt,
          })
        : state;
    case 'setupEnd':
      return changeSetup(state, action.refusal ? { end: action.end, refusal: action.refusal } : { end: action.end });
    case 'setupClear':
      return { ...state, setup: null };
    case 'stage':
      return { ...state, stage: action.stage };
    case 'checking':
      return { ...state, use: { problem: null, checking: true } };
    case 'checked':
      return { ...state, use: { problem: action.problem, checking: false } };
    default:
      throw new Error(`local screen: unknown action ${action.type}`);
  }
}
