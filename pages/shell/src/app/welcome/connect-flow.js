// The connect screen's flow: checking a typed address, and the homes found
// nearby while the screen looks for them.

export const CONNECT_START = Object.freeze({ checking: false, problem: null, found: [], looking: false });

// The rows of the found list, in the order discovered, once per server: homes
// that answered, and those whose answer is worth showing as a problem (no
// owner yet, a version or certificate to fix). Unanswered and unreachable
// ones are left out.
export function foundRows(servers, answers) {
  const rows = [];
  const seen = new Set();
  for (const d of servers) {
    if (seen.has(d.server) || !answers.has(d.server)) continue;
    const r = answers.get(d.server);
    let problem;
    if (r.ok) problem = r.instance.ownerClaim ? 'no-owner' : null;
    else if (['server-too-old', 'app-too-old', 'certificate'].includes(r.problem)) problem = r.problem;
    else continue;
    seen.add(d.server);
    rows.push({ server: d.server, where: d.where, problem });
  }
  return rows;
}

export function connectReducer(state, action) {
  switch (action.type) {
    case 'problem':
      return { ...state, problem: action.problem };
    case 'typed':
      return state.problem === null ? state : { ...state, problem: null };
    case 'checking':
      return { ...state, checking: true };
    case 'checked':
      return { ...state, checking: false };
    case 'look':
      return { ...state, found: [], looking: true };
    case 'found':
      return { ...state, found: action.rows };
    case 'looked':
      return { ...state, looking: false };
    default:
      throw new Error(`connect screen: unknown action ${action.type}`);
  }
}
