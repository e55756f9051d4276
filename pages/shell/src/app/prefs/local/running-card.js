// The running local home card's own state: which dialog is open, the backup
// the restore dialog has chosen, and the run of a reach switch.

export const RUNNING_CARD_START = Object.freeze({
  dialog: null,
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
      return { ...state, dialog: action.dialog };
    case 'openRestore':
      return { ...state, dialog: 'restore', restoreFile: action.file ?? null };
    case 'pickRestore':
      return { ...state, restoreFile: action.file };
    case 'close':
      return state.dialog === null ? state : { ...state, dialog: null };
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
