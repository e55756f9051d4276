// The welcome window: language, where the workspace lives, addresses, links.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';

import { hasSetting, parseConnectLink, parsePairLink, readSetting, writeSetting } from '../../platform/index.js';
import { useHost, useTexts } from '../context.js';
import { useLatest, useMounted, useShown } from '../hooks.js';
import { problemCode } from './common.jsx';
import { ConnectScreen } from './Connect.jsx';
import { ChooseScreen, InstallScreen, LanguageScreen } from './FirstScreens.jsx';
import { Here } from './Here.jsx';
import { LinkScreen, PairScreen } from './LinkScreens.jsx';
import { welcomeReducer, welcomeStart } from './welcome-flow.js';

const OFFERS = [
  ['iphoneSetup', false],
  ['pairOffer', null],
  ['prepare', null],
];

// Phone setup, pair offers and preparation come only from runner and popover
// flows; whatever they left is cleared so it cannot open later by surprise.
function clearOffers() {
  for (const [name, empty] of OFFERS) if (readSetting(name, empty)) writeSetting(name, empty);
}

export function WelcomeWindow() {
  const host = useHost();
  const mounted = useMounted();
  const [ready, setReady] = useState(false);
  useEffect(() => {
    clearOffers();
    host.setupState().then(
      () => mounted.current && setReady(true),
      () => mounted.current && setReady(true),
    );
  }, [host]);
  useShown('welcome', clearOffers);
  return ready ? <MainFlow /> : null;
}

// Own servers: the local home's addresses while it runs.
const ownServers = (status) => (status && (status.run || status.installed === 'terminal') ? [status.url, status.publicUrl].filter(Boolean) : []);

function MainFlow() {
  const host = useHost();
  const texts = useTexts();
  const mounted = useMounted();
  const [state, dispatch] = useReducer(welcomeReducer, hasSetting('locale'), welcomeStart);
  const { screen, link, pair, status } = state;
  const latest = useLatest(state);
  const linkSeq = useRef(0);

  const push = (next, { once = false } = {}) => dispatch({ type: 'push', screen: next, once });
  const back = () => dispatch({ type: 'back' });
  const setLink = (value) => dispatch({ type: 'link', link: value });

  // A used server ends the link it came from: showing the window again then
  // starts over instead of offering the same link.
  const useServer = (server, page = null) =>
    host.chooseServer(server, page).then(
      () => {
        if (mounted.current) dispatch({ type: 'linkUsed' });
        return host.hideWindow('welcome').catch(() => {});
      },
      () => {},
    );

  const currentServer = () =>
    host.servers().then(
      (list) => (list && typeof list.current === 'string' ? list.current : null),
      () => null,
    );

  const confirmServer = async (server) => {
    const current = await currentServer();
    if (!mounted.current) return;
    setLink({
      raw: '',
      parsed: { server },
      typed: true,
      view: { kind: 'ask', server, question: 'question', button: 'connect', leave: current && current !== server ? current : null },
    });
    push('link', { once: true });
  };

  const handleLink = async (raw) => {
    const seq = ++linkSeq.current;
    const pairLink = parsePairLink(raw);
    if (pairLink) {
      dispatch({ type: 'pair', pair: { ...pairLink, seq } });
      push('pair', { once: true });
      return;
    }
    const parsed = parseConnectLink(raw, 'loopback');
    const current = await currentServer();
    if (seq !== linkSeq.current || !mounted.current) return;
    setLink({ raw, parsed, typed: false, view: parsed ? { kind: 'checking', server: parsed.server } : { kind: 'notALink' } });
    push('link', { once: true });
    if (!parsed) return;
    const check = await host.checkServer(parsed.server);
    if (seq !== linkSeq.current || !mounted.current) return;
    const view = linkView(parsed, check, current);
    setLink({ raw, parsed, typed: false, view });
    if (view.kind === 'front') useServer(view.server);
  };

  const takeMode = () =>
    host
      .welcomeMode()
      .then(
        (mode) => (mode === 'add' || mode === 'owner' ? mode : null),
        () => null,
      )
      .then((mode) => mounted.current && dispatch({ type: 'mode', mode }));

  useEffect(() => {
    host.localServer().then(
      (s) => mounted.current && dispatch({ type: 'status', status: s && typeof s === 'object' ? s : null }),
      () => mounted.current && dispatch({ type: 'status', status: null }),
    );
    takeMode();
    const take = () =>
      host.takeLink().then(
        (text) => typeof text === 'string' && text && mounted.current && handleLink(text),
        () => {},
      );
    take();
    const offLink = host.onLinkPending(take);
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      const { busy: setupRuns, history } = latest.current;
      if (setupRuns) return;
      if (history.length) back();
      else currentServer().then((current) => current && host.hideWindow('welcome').catch(() => {}));
    };
    window.addEventListener('keydown', onKey);
    return () => {
      offLink();
      window.removeEventListener('keydown', onKey);
    };
  }, [host]);

  useShown('welcome', () => {
    dispatch({ type: 'shown' });
    takeMode();
  });

  const own = ownServers(status);
  const common = { back, push, useServer, confirmServer, handleLink, own, status };

  let body;
  if (screen === 'language')
    body = (
      <LanguageScreen
        onContinue={(code) => {
          writeSetting('locale', code);
          dispatch({ type: 'languageChosen' });
        }}
      />
    );
  else if (screen === 'choose') body = <ChooseScreen adding={state.adding} canRunHere={!!status?.bundled} push={push} />;
  else if (screen === 'install') body = <InstallScreen back={back} />;
  else if (screen === 'connect')
    body = <ConnectScreen {...common} address={state.address} setAddress={(address) => dispatch({ type: 'address', address })} />;
  else if (screen === 'link')
    body = (
      <LinkScreen
        {...common}
        link={link}
        onRetry={() => (link?.typed ? confirmServer(link.parsed.server) : handleLink(link?.raw ?? ''))}
        onCancel={async () => {
          const typed = link?.typed;
          setLink(null);
          if (typed && latest.current.history.length) return back();
          const current = await currentServer();
          if (!mounted.current) return;
          if (current) host.hideWindow('welcome').catch(() => {});
          else dispatch({ type: 'leave' });
        }}
      />
    );
  else if (screen === 'pair')
    body = (
      <PairScreen
        pair={pair}
        onClose={() => {
          dispatch({ type: 'pair', pair: null });
          dispatch({ type: 'leave' });
        }}
      />
    );
  else if (screen === 'here') body = <Here {...common} onBusy={(busy) => dispatch({ type: 'busy', busy })} />;

  return (
    <main class={`welcome screen-${screen}`} data-language={texts.language}>
      {body}
    </main>
  );
}

// What a checked connect link leads to: a problem, a question, or the
// server already in front.
function linkView(parsed, check, current) {
  const server = check.server;
  const leave = current && current !== server ? current : null;
  if (!check.ok) return { kind: 'problem', server, problem: problemCode(server, check.problem) };
  if (check.instance.ownerClaim)
    return parsed.claim
      ? { kind: 'ask', server, question: 'questionClaim', button: 'continue', page: `/owner#claim=${parsed.claim}`, leave }
      : { kind: 'problem', server, problem: 'no-owner' };
  if (parsed.token)
    return { kind: 'ask', server, question: 'questionSignIn', button: 'connect', page: `/desktop/handover#token=${parsed.token}`, leave };
  if (current === server) return { kind: 'front', server };
  return { kind: 'ask', server, question: 'question', button: 'connect', leave };
}
