// The local screen: installs the local home here and shows the setup.
import { useEffect, useReducer, useRef } from 'preact/hooks';

import { buildConnectLink, createStepPacer, refusalText, serverName } from '../../platform/index.js';
import { useHost, useTexts } from '../context.js';
import { delay, useLatest, useMounted, useTailscale } from '../hooks.js';
import { useDecide } from './common.jsx';
import { HERE_START, hereReducer, openTarget } from './here-flow.js';
import { HereAlready, HereForm, HereHeld, HereRunning, HereStopped, HereWaiting } from './HereViews.jsx';
import { SetupView } from './SetupView.jsx';

export const HOME_PROBE = 'http://127.0.0.1:3000';
export const HIDE_AFTER_MS = 900;

export function Here({ back, useServer, confirmServer, handleLink, onBusy }) {
  const host = useHost();
  const { language } = useTexts();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [state, dispatch] = useReducer(hereReducer, HERE_START);
  const { view, status, form, setup, stage, use, now, opening, starting } = state;
  const latestNow = useLatest(now ?? status);
  const attempt = useRef(null);
  const entry = useRef(0);

  const own = status?.run ? [status.url, status.publicUrl].filter(Boolean) : [];
  const decide = useDecide({ own, useServer, confirmServer });

  const enter = () => {
    const seq = ++entry.current;
    dispatch({ type: 'enter' });
    const probe = host.checkServer(HOME_PROBE).then(
      (r) => (r.ok ? r.server : null),
      () => null,
    );
    host.localServer().then(
      async (s) => {
        const current = () => mounted.current && seq === entry.current && s && typeof s === 'object';
        if (!current()) return;
        dispatch({ type: 'replied', status: s });
        const found = await probe;
        if (current()) dispatch({ type: 'found', status: s, probe: found });
      },
      () => {},
    );
  };

  useEffect(() => {
    enter();
    const offStep = host.onSetupStep((change) => {
      const a = attempt.current;
      if (!a || !change || typeof change !== 'object') return;
      if (change.state === 'warn') a.warned = true;
      a.pacer.push(change);
    });
    const offReach = host.onLocalReach((payload) => mounted.current && payload && dispatch({ type: 'stage', stage: payload }));
    const offStatus = host.onLocalServer((s) => mounted.current && s && typeof s === 'object' && dispatch({ type: 'now', status: s }));
    return () => {
      offStep();
      offReach();
      offStatus();
      attempt.current?.pacer.stop();
      attempt.current = null;
      onBusy(false);
    };
  }, [host]);

  // The window counts as busy while a setup runs; a finished one no longer
  // holds it, so showing the window again or an erase can start over.
  useEffect(() => onBusy(!!setup && setup.end !== 'done'), [setup?.end, !!setup]);

  const reset = () => {
    attempt.current?.pacer.stop();
    attempt.current = null;
    dispatch({ type: 'setupClear' });
    enter();
  };

  const hide = () => host.hideWindow('welcome').catch(() => {});

  // "Open it": at once, or once the work on the home is over and the home
  // is up again; a home that will not come up says so.
  const follow = (target) => {
    if (target.server) {
      dispatch({ type: 'opening', opening: null });
      useServer(target.server);
    } else if (target.again) enter();
    else dispatch({ type: 'opening', opening: target });
  };
  const openIt = () => follow(openTarget(now ?? status));

  // Start on a held home: the hold goes and the home starts, as Start in
  // Preferences does; once it is up it opens, as "Open it" would.
  const startHeld = () => {
    if (starting.busy) return;
    dispatch({ type: 'startAsked' });
    host.startLocalServer().then(
      () => {
        if (!mounted.current) return;
        dispatch({ type: 'startAnswered' });
        // The news of the start may have come before its answer; work on
        // the home (a launch still putting its folder right, say) holds the
        // start until its end, and the line says which.
        const target = openTarget(latestNow.current, true);
        follow(target.server || target.wait ? target : { wait: 'starting' });
      },
      (error) =>
        mounted.current &&
        dispatch({ type: 'startAnswered', problem: refusalText(error, language) ?? { key: 'desktop.common.error', values: {} } }),
    );
  };
  useEffect(() => {
    if (opening?.wait && now) follow(openTarget(now, true));
  }, [now]);

  const install = () => {
    const asking = view?.kind === 'form' && view.ask;
    const { reach, usage } = form;
    const choice = asking ? { name: form.name.trim(), email: form.email.trim(), reach, usage } : { reach, usage };
    const steps = ['database', 'start', 'account', 'computer', ...(reach ? ['reach'] : [])];
    attempt.current?.pacer.stop();
    const mine = { warned: false };
    mine.pacer = createStepPacer((change) => {
      if (attempt.current !== mine || !mounted.current) return;
      dispatch({ type: 'setupStep', change, at: Date.now() });
    });
    attempt.current = mine;
    dispatch({ type: 'setupStart', steps, at: Date.now() });
    host.installLocalServer(choice).then(
      async () => {
        await mine.pacer.settled();
        if (attempt.current !== mine || !mounted.current) return;
        dispatch({ type: 'setupEnd', end: 'done' });
        if (mine.warned) return;
        await delay(HIDE_AFTER_MS);
        if (attempt.current === mine) hide();
      },
      async (error) => {
        if (error === 'cancelled') {
          if (attempt.current === mine) reset();
          return;
        }
        await mine.pacer.settled();
        if (attempt.current !== mine || !mounted.current) return;
        // Refused before it began (other work on the home, or the folder
        // held by another program): the step says so instead of "failed".
        dispatch({ type: 'setupEnd', end: 'failed', refusal: refusalText(error, language) });
      },
    );
  };

  const cancel = () => {
    if (!setup) return;
    if (setup.end === 'failed') return reset();
    dispatch({ type: 'setupEnd', end: 'stopping' });
    host.cancelLocalSetup().catch(() => {});
  };

  // A home that already serves: a claim opens its owner page, else the
  // address is checked as the connect screen would.
  const useAlready = async () => {
    if (use.checking) return;
    if (view.claim) return handleLink(buildConnectLink({ server: view.server, claim: view.claim }));
    dispatch({ type: 'checking' });
    const result = await host.checkServer(view.server);
    if (!mounted.current) return;
    const p = decide(view.server, result);
    dispatch({ type: 'checked', problem: p ? { code: p.code, host: serverName(p.server) } : null });
  };

  if (setup) return <SetupView setup={setup} stage={stage} onCancel={cancel} onRetry={install} onContinue={hide} />;
  if (!view) return <HereWaiting back={back} />;
  if (view.kind === 'running') return <HereRunning back={back} dir={status?.dir} opening={opening} onOpen={openIt} />;
  if (view.kind === 'held')
    return (
      <HereHeld
        back={back}
        dir={status?.dir}
        until={view.until}
        starting={starting}
        opening={opening}
        latest={now ?? status}
        onStart={startHeld}
      />
    );
  if (view.kind === 'stopped') return <HereStopped back={back} dir={status?.dir} onRetry={enter} />;
  if (view.kind === 'already')
    return <HereAlready back={back} terminal={status?.installed === 'terminal'} use={use} onUse={useAlready} />;
  return (
    <HereForm
      back={back}
      status={status}
      form={form}
      asking={view.ask}
      tailscale={tailscale}
      onField={(field, value) => dispatch({ type: 'field', field, value })}
      onRefuse={() => dispatch({ type: 'refuse' })}
      onStart={install}
    />
  );
}
