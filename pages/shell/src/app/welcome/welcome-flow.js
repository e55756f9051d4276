// The welcome window's flow: which screen shows, the way back, the link or
// pair link being looked at, and what the first screens decided.

export function welcomeStart(languageChosen) {
  return {
    screen: languageChosen ? 'choose' : 'language',
    history: [],
    adding: false,
    nextAfterLanguage: 'choose',
    address: '',
    status: undefined,
    link: null,
    pair: null,
    busy: false,
  };
}

const show = (state, screen, history = state.history) => ({ ...state, screen, history });

function push(state, screen, once) {
  if (once && state.screen === screen) return state;
  return show(state, screen, [...state.history, state.screen]);
}

function back(state) {
  const h = state.history;
  if (!h.length) return state;
  return show(state, h[h.length - 1], h.slice(0, -1));
}

// What the window was opened for: adding a workspace, or the owner of the
// local home; a setup in progress or an open link keeps its screen.
function takeMode(state, mode) {
  const next = { ...state, adding: mode === 'add' };
  if (state.screen === 'language') {
    if (mode === 'add') return show(next, 'choose', []);
    return { ...next, nextAfterLanguage: mode === 'owner' ? 'here' : 'choose' };
  }
  if (mode === 'owner' && state.screen !== 'link' && state.screen !== 'pair' && !state.busy) return show(next, 'here', ['choose']);
  return next;
}

// Shown again, the window starts over unless a screen still has work on it.
function shownAgain(state) {
  const { screen, link, pair, busy } = state;
  const keep = screen === 'language' || (screen === 'link' && link && !link.used) || (screen === 'pair' && pair) || busy;
  return keep ? state : { ...show(state, 'choose', []), address: '' };
}

export function welcomeReducer(state, action) {
  switch (action.type) {
    case 'push':
      return push(state, action.screen, action.once ?? false);
    case 'back':
      return back(state);
    // Back where the screen came from, or to the choice when it was the first.
    case 'leave':
      return state.history.length ? back(state) : show(state, 'choose', []);
    case 'languageChosen':
      return state.nextAfterLanguage === 'here' ? show(state, 'here', ['language', 'choose']) : push(state, 'choose', false);
    case 'mode':
      return takeMode(state, action.mode);
    case 'shown':
      return shownAgain(state);
    case 'busy':
      return { ...state, busy: action.busy };
    case 'status':
      return { ...state, status: action.status };
    case 'address':
      return { ...state, address: action.address };
    case 'link':
      return { ...state, link: action.link };
    // A used server ends the link it came from.
    case 'linkUsed':
      return state.link ? { ...state, link: { ...state.link, used: true } } : state;
    case 'pair':
      return { ...state, pair: action.pair };
    default:
      throw new Error(`welcome: unknown action ${action.type}`);
  }
}
