// The running local home card's own state: which dialog is open, the refusal
// it shows inside it, the backup the restore dialog has chosen, and the run
// of a reach switch.

export const RUNNING_CARD_START = Object.freeze({
  dialog: null,
  alert: null,
  restoreFile: null,
  reach: Object.freeze({ busy: false, stage: null, problem: null }),
});

// The problem a reach answer shows: a refusal because the home stopped
// meanwhile is none, the stop says enough.
export function reachProblem(result) {
  if (!result || result.ok !== false || result.problem?.reason === 'stopped') return null;
  return result.problem ?? null;
}

export function runningCardReducer(state, action) {
  switch (action.type) {
    case 'open':
      return { ...state, dialog: action.dialog, alert: null };
    case 'openRestore':
      return { ...state, dialog: 'restore', alert: null, restoreFile: action.file ?? null };
    // A refusal while the dialog stays open is said inside it (null clears it).
    case 'alert':
      return state.dialog === null ? state : { ...state, alert: action.text ?? null };
    case 'pickRestore':
      return { ...state, restoreFile: action.file };
    case 'close':
      return state.dialog === null ? state : { ...state, dialog: null, alert: null };
    case 'reachStart':
      return { ...state, reach: { busy: true, stage: null, problem: null } };
    case 'reachStage':
      return { ...state, reach: { ...state.reach, stage: action.stage } };
    case 'reachAnswer':
      return { ...state, reach: { ...state.reach, problem: reachProblem(action.result) } };
    case 'reachEnd':
      return { ...state, reach: { ...state.reach, busy: false } };
    default:
      throw new Error(`running card: unknown action ${action.type}`);
  }
}
