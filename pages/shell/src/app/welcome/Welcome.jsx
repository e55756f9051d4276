// The welcome window: language, where the workspace lives, addresses, links.
import { useEffect, useRef, useState } from 'preact/hooks';

import {
  LANGUAGES,
  browserLanguage,
  buildConnectLink,
  hasSetting,
  isLanguage,
  isLoopbackOrigin,
  isTailnetOrigin,
  normalizeServer,
  parseConnectLink,
  parsePairLink,
  readSetting,
  sameHostAndPort,
  serverName,
  writeSetting,
} from '../../platform/index.js';
import { useHost, useT, useTexts } from '../context.js';
import { race, useLatest, useMounted, useShown, useTailscale } from '../hooks.js';
import { AlertLine, Button, Icon, LinkButton, Spinner } from '../ui.jsx';
import { Here } from './Here.jsx';

export const GUIDE_URL = 'https://quillmar.app/docs/install-on-a-server';
export const DISCOVER_MS = 4000;
export const FOUND_CHECK_MS = 6000;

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

export function problemCode(server, problem) {
  if (problem !== 'unreachable') return problem;
  if (isLoopbackOrigin(server)) return 'unreachable-here';
  if (isTailnetOrigin(server)) return 'unreachable-tailnet';
  return 'unreachable';
}

// What a failed normalisation is called: plain http to another host, or an
// address that is none.
export function refusedAddress(text) {
  try {
    const url = new URL(text.trim());
    if (url.protocol === 'http:' && url.host) return { code: 'http', host: url.host };
  } catch {}
  return { code: 'invalid', host: null };
}

function MainFlow() {
  const host = useHost();
  const t = useT();
  const texts = useTexts();
  const mounted = useMounted();
  const [screen, setScreenState] = useState(() => (hasSetting('locale') ? 'choose' : 'language'));
  const [history, setHistoryState] = useState([]);
  const [adding, setAdding] = useState(false);
  const [nextAfterLanguage, setNext] = useState('choose');
  const [address, setAddress] = useState('');
  const [status, setStatus] = useState(undefined);
  const [link, setLink] = useState(null);
  const [pair, setPair] = useState(null);
  const [busy, setBusyState] = useState(false);
  const linkSeq = useRef(0);
  const state = useLatest({ screen, history, link, pair, busy });

  // Screen and history move together; the ref keeps handlers current.
  const show = (next, nextHistory = state.current.history) => {
    state.current = { ...state.current, screen: next, history: nextHistory };
    setScreenState(next);
    setHistoryState(nextHistory);
  };
  const push = (next, { once = false } = {}) => {
    const { screen: current, history: h } = state.current;
    if (once && current === next) return show(next, h);
    show(next, [...h, current]);
  };
  const back = () => {
    const h = state.current.history;
    if (!h.length) return;
    show(h[h.length - 1], h.slice(0, -1));
  };
  const setBusy = (value) => {
    state.current = { ...state.current, busy: value };
    setBusyState(value);
  };

  // A used server ends the link it came from: showing the window again then
  // starts over instead of offering the same link.
  const useServer = (server, page = null) =>
    host.chooseServer(server, page).then(
      () => {
        if (mounted.current && state.current.link) {
          const used = { ...state.current.link, used: true };
          state.current = { ...state.current, link: used };
          setLink(used);
        }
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
      setPair({ ...pairLink, seq });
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
    const server = check.server;
    const leave = current && current !== server ? current : null;
    let view;
    if (!check.ok) view = { kind: 'problem', server, problem: problemCode(server, check.problem) };
    else if (check.instance.ownerClaim)
      view = parsed.claim
        ? { kind: 'ask', server, question: 'questionClaim', button: 'continue', page: `/owner#claim=${parsed.claim}`, leave }
        : { kind: 'problem', server, problem: 'no-owner' };
    else if (parsed.token)
      view = { kind: 'ask', server, question: 'questionSignIn', button: 'connect', page: `/desktop/handover#token=${parsed.token}`, leave };
    else if (current === server) view = { kind: 'front', server };
    else view = { kind: 'ask', server, question: 'question', button: 'connect', leave };
    setLink({ raw, parsed, typed: false, view });
    if (view.kind === 'front') useServer(server);
  };

  const takeMode = () =>
    host
      .welcomeMode()
      .then(
        (mode) => (mode === 'add' || mode === 'owner' ? mode : null),
        () => null,
      )
      .then((mode) => {
        if (!mounted.current) return;
        setAdding(mode === 'add');
        const { screen: current, busy: setupRuns } = state.current;
        if (current === 'language') {
          if (mode === 'add') show('choose', []);
          else setNext(mode === 'owner' ? 'here' : 'choose');
        } else if (mode === 'owner' && current !== 'link' && current !== 'pair' && !setupRuns) {
          show('here', ['choose']);
        }
      });

  useEffect(() => {
    host.localServer().then(
      (s) => mounted.current && setStatus(s && typeof s === 'object' ? s : null),
      () => mounted.current && setStatus(null),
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
      const { busy: setupRuns, history: h } = state.current;
      if (setupRuns) return;
      if (h.length) back();
      else currentServer().then((current) => current && host.hideWindow('welcome').catch(() => {}));
    };
    window.addEventListener('keydown', onKey);
    return () => {
      offLink();
      window.removeEventListener('keydown', onKey);
    };
  }, [host]);

  useShown('welcome', () => {
    const { screen: current, link: l, pair: p, busy: setupRuns } = state.current;
    const keep = current === 'language' || (current === 'link' && l && !l.used) || (current === 'pair' && p) || setupRuns;
    if (!keep) {
      show('choose', []);
      setAddress('');
    }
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
          if (nextAfterLanguage === 'here') show('here', ['language', 'choose']);
          else push('choose');
        }}
      />
    );
  else if (screen === 'choose') body = <ChooseScreen adding={adding} canRunHere={!!status?.bundled} push={push} />;
  else if (screen === 'install') body = <InstallScreen back={back} />;
  else if (screen === 'connect') body = <ConnectScreen {...common} address={address} setAddress={setAddress} />;
  else if (screen === 'link')
    body = (
      <LinkScreen
        {...common}
        link={link}
        onRetry={() => (link?.typed ? confirmServer(link.parsed.server) : handleLink(link?.raw ?? ''))}
        onCancel={async () => {
          const typed = link?.typed;
          setLink(null);
          if (typed && state.current.history.length) return back();
          const current = await currentServer();
          if (!mounted.current) return;
          if (current) host.hideWindow('welcome').catch(() => {});
          else if (state.current.history.length) back();
          else show('choose', []);
        }}
      />
    );
  else if (screen === 'pair')
    body = (
      <PairScreen
        pair={pair}
        onClose={() => {
          setPair(null);
          if (state.current.history.length) back();
          else show('choose', []);
        }}
      />
    );
  else if (screen === 'here') body = <Here {...common} onBusy={setBusy} />;

  return (
    <main class={`welcome screen-${screen}`} data-language={texts.language}>
      {body}
    </main>
  );
}

export function BackLink({ onClick }) {
  const t = useT();
  return (
    <button type="button" class="back-link" onClick={onClick}>
      <Icon name="back" />
      {t('desktop.place.title')}
    </button>
  );
}

function Brand() {
  return (
    <div class="brand">
      <img src="./favicon.svg" alt="" width="28" height="28" />
      <span>Quillmar</span>
    </div>
  );
}

function ComputerPicture({ paused = false }) {
  return (
    <svg class={`computer-picture${paused ? ' paused' : ''}`} viewBox="0 0 120 90" aria-hidden="true">
      <rect x="10" y="8" width="100" height="62" rx="8" />
      <rect x="44" y="74" width="32" height="6" rx="3" />
      {paused ? <path d="M52 28v22M68 28v22" /> : <path d="M40 40q20 16 40 0" />}
    </svg>
  );
}

// Whether the last key or press came from the keyboard. WebKit takes
// :focus-visible away from a radio that an arrow key moved to, so the choice
// groups draw their focus ring from this instead.
function useKeyboardInput() {
  const [keyboard, setKeyboard] = useState(false);
  useEffect(() => {
    const onKey = () => setKeyboard(true);
    const onPress = () => setKeyboard(false);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, []);
  return keyboard;
}

function LanguageScreen({ onContinue }) {
  const t = useT();
  const texts = useTexts();
  const [selected, setSelected] = useState(() => (isLanguage(texts.language) ? texts.language : browserLanguage()));
  const keyboard = useKeyboardInput();
  const choose = (code) => {
    setSelected(code);
    texts.change(code);
  };
  return (
    <section class="first">
      <Brand />
      <ComputerPicture />
      <h1>{t('desktop.first.language')}</h1>
      <p class="lead">{t('desktop.first.languageLead')}</p>
      <div class={`languages${keyboard ? ' keyboard' : ''}`} role="radiogroup" aria-label={t('desktop.first.language')}>
        {LANGUAGES.map(([code, label]) => (
          <label class={`language${selected === code ? ' selected' : ''}`} lang={code} key={code}>
            <input type="radio" name="language" value={code} checked={selected === code} onChange={() => choose(code)} />
            <span>{label}</span>
            {selected === code && <Icon name="check" />}
          </label>
        ))}
      </div>
      <Button kind="primary" onClick={() => onContinue(selected)}>
        {t('desktop.common.continue')}
      </Button>
    </section>
  );
}

function ChooseScreen({ adding, canRunHere, push }) {
  const t = useT();
  const [picked, setPicked] = useState(null);
  const keyboard = useKeyboardInput();
  const group = useRef(null);
  // Arriving here (after Continue, or back), the keyboard starts on the
  // selected choice, also when the local install shows up a moment later.
  useEffect(() => {
    if (picked === null) group.current?.querySelector('input:checked')?.focus();
  }, [canRunHere]);
  const selected = picked ?? (canRunHere ? 'here' : 'connect');
  const choices = [
    ...(canRunHere ? [['here', 'desktop.place.installHere', 'desktop.place.installHereText', 'computer']] : []),
    ['connect', 'desktop.place.remote', 'desktop.place.remoteText', 'globe'],
    ['cloud', 'desktop.place.cloudAccount', 'desktop.place.cloudAccountPending', 'cloud'],
  ];
  return (
    <section class="choose">
      <h1>{adding ? t('desktop.first.addTitle') : t('desktop.place.title')}</h1>
      <div class={`choices${keyboard ? ' keyboard' : ''}`} role="radiogroup" ref={group}>
        {choices.map(([value, title, text, icon]) => (
          <label class={`choice${selected === value ? ' selected' : ''}`} key={value} data-choice={value}>
            <input type="radio" name="place" value={value} checked={selected === value} onChange={() => setPicked(value)} />
            <Icon name={icon} />
            <span class="choice-text">
              <strong>{t(title)}</strong>
              <span class="muted">{t(text)}</span>
            </span>
          </label>
        ))}
      </div>
      <Button kind="primary" disabled={selected === 'cloud'} onClick={() => selected !== 'cloud' && push(selected)}>
        {t('desktop.common.continue')}
      </Button>
    </section>
  );
}

function InstallScreen({ back }) {
  const t = useT();
  const host = useHost();
  const [failed, setFailed] = useState(false);
  return (
    <section class="install">
      <BackLink onClick={back} />
      <h1>{t('help.install-on-a-server.title')}</h1>
      <p class="lead">{t('help.install-on-a-server.summary')}</p>
      <div class="actions">
        <Button
          kind="primary"
          onClick={() => {
            setFailed(false);
            host.openExternal(GUIDE_URL).catch(() => setFailed(true));
          }}
        >
          {t('desktop.connect.installGuide')}
        </Button>
        <Button onClick={back}>{t('desktop.place.haveOneLink')}</Button>
      </div>
      {failed && <AlertLine>{t('desktop.common.error')}</AlertLine>}
    </section>
  );
}

const PROBLEM_KEYS = {
  invalid: 'desktop.connect.invalid',
  http: 'desktop.connect.httpRefused',
  'no-owner': 'desktop.connect.noOwner',
  unreachable: 'desktop.connect.unreachable',
  'unreachable-here': 'desktop.connect.unreachableHere',
  'unreachable-tailnet': 'desktop.connect.unreachableTailnet',
  certificate: 'desktop.connect.certificate',
  'not-quillmar': 'desktop.connect.notQuillmar',
  'server-too-old': 'desktop.connect.serverTooOld',
  'app-too-old': 'desktop.connect.appTooOld',
};

// A problem line; `host` is the name put in the text.
export function ProblemLine({ code, host: name }) {
  const t = useT();
  const host = useHost();
  return (
    <div class="problem">
      <AlertLine>{t(PROBLEM_KEYS[code] ?? PROBLEM_KEYS.unreachable, { host: name ?? '' })}</AlertLine>
      {code === 'app-too-old' && (
        <LinkButton
          onClick={() => {
            writeSetting('prefsTab', 'updates');
            host.showWindow('prefs').catch(() => {});
          }}
        >
          {t('desktop.connect.checkUpdates')}
        </LinkButton>
      )}
      {code === 'unreachable-tailnet' && host.platform !== 'windows' && (
        <LinkButton onClick={() => host.openTailscale('app').catch(() => {})}>{t('desktop.here.openTailscale')}</LinkButton>
      )}
    </div>
  );
}

// Decides what a checked address leads to, as the connect screen does; the
// local screen's "use it" goes the same way.
export function useDecide({ own, useServer, confirmServer }) {
  return (typed, result) => {
    if (result.ok && result.instance.ownerClaim) return { code: 'no-owner', server: result.server };
    if (result.ok) {
      if (own.includes(typed) || own.includes(result.server) || sameHostAndPort(typed, result.server)) useServer(result.server);
      else confirmServer(result.server);
      return null;
    }
    return { code: problemCode(result.server, result.problem), server: result.server };
  };
}

function ConnectScreen({ back, push, own, status, useServer, confirmServer, handleLink, address, setAddress }) {
  const t = useT();
  const host = useHost();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [checking, setChecking] = useState(false);
  const [problem, setProblem] = useState(null);
  const [found, setFound] = useState([]);
  const [looking, setLooking] = useState(false);
  const lookSeq = useRef(0);
  const input = useRef(null);
  const decide = useDecide({ own, useServer, confirmServer });

  const submit = async (text) => {
    const trimmed = text.trim();
    if (!trimmed || checking) return;
    const server = normalizeServer(trimmed, 'loopback');
    if (!server) {
      setProblem(refusedAddress(trimmed));
      return;
    }
    setChecking(true);
    const result = await host.checkServer(server);
    if (!mounted.current) return;
    setChecking(false);
    const p = decide(server, result);
    // The local home still waiting for its owner carries the claim that makes one.
    if (p?.code === 'no-owner' && status?.claim && own.includes(p.server)) {
      handleLink(buildConnectLink({ server: p.server, claim: status.claim }));
      return;
    }
    setProblem(p ? { code: p.code, host: serverName(p.server) } : null);
  };

  const look = async () => {
    const seq = ++lookSeq.current;
    setFound([]);
    setLooking(true);
    const list = await race(host.discover(), DISCOVER_MS, null);
    if (seq !== lookSeq.current || !mounted.current) return;
    const servers = Array.isArray(list) ? list.filter((d) => d && typeof d.server === 'string') : [];
    if (!servers.length) {
      setLooking(false);
      return;
    }
    const answers = new Map();
    let open = true;
    const refill = () => {
      const rows = [];
      const seen = new Set();
      for (const d of servers) {
        if (seen.has(d.server) || !answers.has(d.server)) continue;
        const r = answers.get(d.server);
        let rowProblem;
        if (r.ok) rowProblem = r.instance.ownerClaim ? 'no-owner' : null;
        else if (['server-too-old', 'app-too-old', 'certificate'].includes(r.problem)) rowProblem = r.problem;
        else continue;
        seen.add(d.server);
        rows.push({ server: d.server, where: d.where, problem: rowProblem });
      }
      setFound(rows);
    };
    const checks = servers.map((d) =>
      host.checkServer(d.server).then((r) => {
        if (!open || seq !== lookSeq.current || !mounted.current) return;
        answers.set(d.server, r);
        refill();
      }),
    );
    await race(Promise.all(checks), FOUND_CHECK_MS, null);
    open = false;
    if (seq === lookSeq.current && mounted.current) setLooking(false);
  };

  useEffect(() => {
    input.current?.focus();
    look();
    return () => {
      lookSeq.current++;
    };
  }, []);

  const hereRows = found.filter((f) => f.where === 'here').length;
  return (
    <section class="connect">
      <BackLink onClick={back} />
      <h1>{t('desktop.connect.title')}</h1>
      <p class="lead">{t('desktop.connect.lead')}</p>
      <form
        class="address-form"
        onSubmit={(e) => {
          e.preventDefault();
          submit(address);
        }}
      >
        <label for="address">{t('desktop.connect.label')}</label>
        <div class="field-row">
          <input
            id="address"
            ref={input}
            type="text"
            value={address}
            placeholder={t('desktop.connect.placeholder')}
            autocapitalize="off"
            autocorrect="off"
            autocomplete="off"
            spellcheck={false}
            aria-invalid={problem ? 'true' : undefined}
            onInput={(e) => {
              setAddress(e.currentTarget.value);
              setProblem(null);
            }}
          />
          <Button kind="primary" type="submit" busy={checking} disabled={!address.trim() || checking}>
            {checking ? t('desktop.connect.checking') : t('desktop.connect.go')}
          </Button>
        </div>
      </form>
      {problem ? <ProblemLine code={problem.code} host={problem.host} /> : <p class="hint muted">{t('desktop.connect.addressHint')}</p>}
      <div class="found">
        {found.length > 0 && <h2>{t('desktop.connect.found')}</h2>}
        <ul>
          {found.map((row) => {
            const isOwn = own.includes(row.server);
            const name = row.where === 'here' || isOwn ? t('desktop.link.chipHere') : serverName(row.server);
            const line = row.problem
              ? t(PROBLEM_KEYS[row.problem], { host: isOwn ? t('desktop.link.thisServer') : serverName(row.server) })
              : row.where === 'tailnet'
                ? t('desktop.connect.foundTailnet')
                : hereRows > 1
                  ? `${t('desktop.connect.foundHere')} · ${serverName(row.server)}`
                  : t('desktop.connect.foundHere');
            return (
              <li class="found-row" key={row.server} data-server={row.server}>
                <Icon name={row.where === 'tailnet' ? 'tailscale' : 'computer'} />
                <span class="found-text">
                  <strong>{name}</strong>
                  <span class={row.problem ? 'alert-text' : 'muted'}>{line}</span>
                </span>
                {!row.problem && (
                  <Button
                    disabled={checking}
                    onClick={() => {
                      setAddress(row.server);
                      submit(row.server);
                    }}
                  >
                    {t('desktop.connect.use')}
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
        {looking ? (
          <p class="muted looking">
            <Spinner /> {t('desktop.connect.looking')}
          </p>
        ) : (
          found.length === 0 && (
            <p class="muted">
              {t('desktop.connect.noneFound')} <LinkButton onClick={look}>{t('desktop.connect.lookAgain')}</LinkButton>
            </p>
          )
        )}
        {!looking && found.length > 0 && <LinkButton onClick={look}>{t('desktop.connect.lookAgain')}</LinkButton>}
      </div>
      {tailscale?.state === 'off' && (
        <p class="muted tailnet-off">
          {t('desktop.connect.tailnetOff')}{' '}
          {host.platform !== 'windows' && tailscale.app && (
            <LinkButton onClick={() => host.openTailscale('app').catch(() => {})}>{t('desktop.here.openTailscale')}</LinkButton>
          )}
        </p>
      )}
      <p class="footer muted">
        {t('desktop.connect.noneYet')} <LinkButton onClick={() => push('install')}>{t('desktop.place.goBox')}</LinkButton>
      </p>
    </section>
  );
}

function LinkScreen({ link, own, back, useServer, onRetry, onCancel }) {
  const t = useT();
  const view = link?.view ?? { kind: 'notALink' };
  const server = view.server;
  const isOwn = server && (own.includes(server) || isLoopbackOrigin(server));
  const tailnet = server && !isOwn && isTailnetOrigin(server);
  const name = server ? (isOwn ? t('desktop.link.thisServer') : serverName(server)) : '';
  const leaveName = view.leave ? (own.includes(view.leave) ? t('desktop.link.thisServer') : serverName(view.leave)) : null;
  return (
    <section class="link-sheet">
      <BackLink onClick={onCancel} />
      {server && (
        <div class="sheet-head">
          <h1>{name}</h1>
          {tailnet && <span class="chip">{t('desktop.link.chipTailnet')}</span>}
        </div>
      )}
      {tailnet && <p class="muted">{t('desktop.link.tailnetHelp')}</p>}
      {view.kind === 'notALink' && (
        <>
          <AlertLine>{t('desktop.link.notALink')}</AlertLine>
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.close')}</Button>
          </div>
        </>
      )}
      {(view.kind === 'checking' || view.kind === 'front') && (
        <>
          <p class="muted">
            <Spinner /> {t('desktop.link.checking')}
          </p>
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" disabled>
              {t('desktop.link.connect')}
            </Button>
          </div>
        </>
      )}
      {view.kind === 'problem' && (
        <>
          <ProblemLine code={view.problem} host={serverName(server)} />
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={onRetry}>
              {t('desktop.common.retry')}
            </Button>
          </div>
        </>
      )}
      {view.kind === 'ask' && (
        <>
          <p class="question">{t(`desktop.link.${view.question}`)}</p>
          {view.question === 'questionClaim' && <p class="muted">{t('desktop.link.claimLead')}</p>}
          {leaveName && <p class="muted">{t('desktop.link.leave', { current: leaveName })}</p>}
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={() => useServer(server, view.page ?? null)}>
              {view.button === 'continue' ? t('desktop.link.continue') : t('desktop.link.open')}
            </Button>
          </div>
        </>
      )}
    </section>
  );
}

function PairScreen({ pair, onClose }) {
  const t = useT();
  const host = useHost();
  const mounted = useMounted();
  const [state, setState] = useState({ kind: 'waiting' });
  const ask = () => {
    if (!pair) return;
    setState({ kind: 'waiting' });
    host.pairLinkInfo(pair.server, pair.code).then(
      (info) => mounted.current && setState({ kind: 'info', info }),
      (error) => mounted.current && setState({ kind: error === 'link_expired' ? 'expired' : 'unreachable' }),
    );
  };
  useEffect(ask, [pair?.seq]);
  const name = pair ? serverName(pair.server) : '';
  return (
    <section class="pair">
      <BackLink onClick={onClose} />
      <h1>{name}</h1>
      {state.kind === 'waiting' && (
        <>
          <p class="muted">
            <Spinner /> {t('desktop.link.checking')}
          </p>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.cancel')}</Button>
          </div>
        </>
      )}
      {state.kind === 'expired' && (
        <>
          <AlertLine>{t('desktop.pair.expired')}</AlertLine>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.close')}</Button>
            <Button kind="primary" onClick={() => host.openExternal(`${pair.server}/?open=devices`).catch(() => {})}>
              {t('desktop.pair.openDevices')}
            </Button>
          </div>
        </>
      )}
      {state.kind === 'unreachable' && (
        <>
          <AlertLine>{t('desktop.prefs.thisMac.unreachable')}</AlertLine>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={ask}>
              {t('desktop.common.retry')}
            </Button>
          </div>
        </>
      )}
      {state.kind === 'info' && (
        <>
          <p class="question">{t('desktop.pair.linkTitle', { org: String(state.info?.org ?? name) })}</p>
          <p class="muted">{t('desktop.pair.linkBody')}</p>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.close')}</Button>
          </div>
        </>
      )}
    </section>
  );
}
