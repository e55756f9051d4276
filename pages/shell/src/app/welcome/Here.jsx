// The local screen: installs the local home here and shows the setup.
import { useEffect, useRef, useState } from 'preact/hooks';

import { buildConnectLink, createStepPacer, displayPath, elapsed, isEmail, serverName } from '../../platform/index.js';
import { useHost, useT } from '../context.js';
import { delay, useLatest, useMounted, useTailscale } from '../hooks.js';
import { ReachProblemLine, ReachRow, ReachStageLine } from '../reach.jsx';
import { AboutHint, AlertLine, Button, CopyCommand, CopyDetails, Icon, Spinner, Switch } from '../ui.jsx';
import { BackLink, useDecide } from './Welcome.jsx';

export const HOME_PROBE = 'http://127.0.0.1:3000';
export const HIDE_AFTER_MS = 900;
export const ELAPSED_FROM_MS = 10000;
export const SLOW_FROM_MS = 30000;
const NAME_MAX = 80;
const EMAIL_MAX = 254;
const STEP_ICONS = { database: 'database', start: 'power', account: 'person', computer: 'agent', reach: 'phone' };

export function classify(status, probe) {
  if (status.installed === 'app' && status.run && !status.owner) return { kind: 'form', ask: true };
  if (status.run) return { kind: 'running', server: status.publicUrl ?? status.url ?? '' };
  if (status.installed === 'terminal')
    return status.serving && status.url ? { kind: 'already', server: status.url, claim: status.claim } : { kind: 'stopped' };
  if (status.installed !== 'app' && probe) return { kind: 'already', server: probe, claim: null };
  return { kind: 'form', ask: !(status.installed === 'app' && status.owner) };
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

export function Here({ back, useServer, confirmServer, handleLink, onBusy }) {
  const t = useT();
  const host = useHost();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [view, setView] = useState(null);
  const [status, setStatus] = useState(null);
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [reach, setReach] = useState(false);
  const [usage, setUsage] = useState(true);
  const [refused, setRefused] = useState(false);
  const [setup, setSetup] = useState(null);
  const [stage, setStage] = useState(null);
  const [useProblem, setUseProblem] = useState(null);
  const [checking, setChecking] = useState(false);
  const attempt = useRef(null);
  const entry = useRef(0);
  const nameRef = useLatest(name);
  const nameInput = useRef(null);
  const startButton = useRef(null);

  const own = status?.run ? [status.url, status.publicUrl].filter(Boolean) : [];
  const decide = useDecide({ own, useServer, confirmServer });

  const enter = () => {
    const seq = ++entry.current;
    setView(null);
    setUseProblem(null);
    const probe = host.checkServer(HOME_PROBE).then(
      (r) => (r.ok ? r.server : null),
      () => null,
    );
    host.localServer().then(
      async (s) => {
        const found = await probe;
        if (!mounted.current || seq !== entry.current || !s || typeof s !== 'object') return;
        setStatus(s);
        if (!nameRef.current && typeof s.systemName === 'string') setName(s.systemName.slice(0, NAME_MAX));
        setReach(!!s.reach);
        setUsage(!!s.usage);
        setView(classify(s, found));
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
    const offReach = host.onLocalReach((payload) => mounted.current && payload && setStage(payload));
    return () => {
      offStep();
      offReach();
      attempt.current?.pacer.stop();
      attempt.current = null;
      onBusy(false);
    };
  }, [host]);

  useEffect(() => {
    if (view?.kind !== 'form' || setup) return;
    (view.ask ? nameInput.current : startButton.current)?.focus();
  }, [view, !!setup]);

  // The window counts as busy while a setup runs; a finished one no longer
  // holds it, so showing the window again or an erase can start over.
  useEffect(() => onBusy(!!setup && setup.end !== 'done'), [setup?.end, !!setup]);

  const reset = () => {
    attempt.current?.pacer.stop();
    attempt.current = null;
    setSetup(null);
    enter();
  };

  const hide = () => host.hideWindow('welcome').catch(() => {});

  const install = () => {
    const asking = view?.kind === 'form' && view.ask;
    const choice = asking ? { name: name.trim(), email: email.trim(), reach, usage } : { reach, usage };
    const steps = ['database', 'start', 'account', 'computer', ...(reach ? ['reach'] : [])];
    attempt.current?.pacer.stop();
    const mine = { warned: false };
    mine.pacer = createStepPacer((change) => {
      if (attempt.current !== mine || !mounted.current) return;
      setSetup((s) =>
        s && {
          ...s,
          changes: [...s.changes, change],
          activeAt: change.state === 'active' ? Date.now() : s.activeAt,
        },
      );
    });
    attempt.current = mine;
    setStage(null);
    setSetup({ steps, changes: [], activeAt: Date.now(), end: 'running' });
    host.installLocalServer(choice).then(
      async () => {
        await mine.pacer.settled();
        if (attempt.current !== mine || !mounted.current) return;
        setSetup((s) => s && { ...s, end: 'done' });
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
        setSetup((s) => s && { ...s, end: 'failed' });
      },
    );
  };

  const cancel = () => {
    if (!setup) return;
    if (setup.end === 'failed') return reset();
    setSetup((s) => s && { ...s, end: 'stopping' });
    host.cancelLocalSetup().catch(() => {});
  };

  if (setup) return <SetupView setup={setup} stage={stage} onCancel={cancel} onRetry={install} onContinue={hide} />;

  if (!view)
    return (
      <section class="here">
        <BackLink onClick={back} />
        <h1>{t('desktop.here.title')}</h1>
        <p class="muted">
          <Spinner />
        </p>
      </section>
    );

  if (view.kind === 'running')
    return (
      <section class="here">
        <BackLink onClick={back} />
        <h1>{t('desktop.here.running')}</h1>
        <p class="lead">{t('desktop.here.runningText')}</p>
        <Button kind="primary" onClick={() => useServer(view.server)}>
          {t('desktop.here.openIt')}
        </Button>
      </section>
    );

  if (view.kind === 'stopped')
    return (
      <section class="here">
        <BackLink onClick={back} />
        <h1>{t('desktop.here.notRunning')}</h1>
        <p class="lead">{t('desktop.here.notRunningText', { path: displayPath(status?.dir) })}</p>
        <CopyCommand command={`quillmar serve --data ${JSON.stringify(String(status?.dir ?? ''))}`} />
        <Button onClick={enter}>{t('desktop.common.retry')}</Button>
      </section>
    );

  if (view.kind === 'already') {
    const useIt = async () => {
      if (checking) return;
      if (view.claim) return handleLink(buildConnectLink({ server: view.server, claim: view.claim }));
      setUseProblem(null);
      setChecking(true);
      const result = await host.checkServer(view.server);
      if (!mounted.current) return;
      setChecking(false);
      const p = decide(view.server, result);
      setUseProblem(p ? { code: p.code, host: serverName(p.server) } : null);
    };
    return (
      <section class="here">
        <BackLink onClick={back} />
        <h1>{t('desktop.here.already')}</h1>
        <p class="lead">{t(status?.installed === 'terminal' ? 'desktop.here.alreadyText' : 'desktop.here.alreadyDocker')}</p>
        {useProblem && <ProblemText code={useProblem.code} host={useProblem.host} />}
        <Button kind="primary" busy={checking} onClick={useIt}>
          {t('desktop.here.useIt')}
        </Button>
      </section>
    );
  }

  const asking = view.ask;
  const nameMissing = !name.trim();
  const emailBad = !isEmail(email);
  const submit = (e) => {
    e.preventDefault();
    if (asking && (nameMissing || emailBad)) {
      setRefused(true);
      return;
    }
    install();
  };
  let lead;
  if (!asking) lead = t('desktop.here.again', { path: displayPath(status?.dir) });
  else if (status?.installed === 'app' && !status.owner) lead = t('desktop.here.ownerNone');
  else if (status?.erased) lead = t('desktop.server.erased', { path: displayPath(status.erased) });
  else lead = t('desktop.here.how');
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.title')}</h1>
      <p class="lead">{lead}</p>
      <form class="here-form" onSubmit={submit} noValidate>
        {asking && (
          <div class="fields">
            <label>
              <span>{t('desktop.here.name')}</span>
              <input
                type="text"
                name="name"
                value={name}
                maxLength={NAME_MAX}
                ref={nameInput}
                aria-invalid={refused && nameMissing ? 'true' : undefined}
                aria-describedby={refused && nameMissing ? 'here-name-error' : undefined}
                onInput={(e) => setName(e.currentTarget.value)}
              />
              {refused && nameMissing && (
                <span class="field-error" id="here-name-error">
                  {t('desktop.here.nameNeeded')}
                </span>
              )}
            </label>
            <label>
              <span>{t('desktop.here.email')}</span>
              <input
                type="email"
                name="email"
                value={email}
                maxLength={EMAIL_MAX}
                spellcheck={false}
                aria-invalid={refused && emailBad ? 'true' : undefined}
                aria-describedby={refused && emailBad ? 'here-email-error' : undefined}
                onInput={(e) => setEmail(e.currentTarget.value)}
              />
              {refused && emailBad && (
                <span class="field-error" id="here-email-error">
                  {t('desktop.here.emailNeeded')}
                </span>
              )}
            </label>
          </div>
        )}
        <div class="card">
          <ReachRow tailscale={tailscale} on={reach} busy={false} onChange={setReach} />
          <div class="row">
            <div class="row-main">
              <span class="row-title">
                {t('desktop.here.usage')}
                <AboutHint label={t('desktop.here.usage')}>{t('desktop.here.usageText')}</AboutHint>
              </span>
              <Switch label={t('desktop.here.usage')} checked={usage} onChange={setUsage} />
            </div>
          </div>
        </div>
        <p class="rest">
          <span class="sleeping" aria-hidden="true">
            z
          </span>
          {t(host.platform === 'mac' ? 'desktop.here.restMac' : 'desktop.here.rest')}
        </p>
        <Button kind="primary" type="submit" buttonRef={startButton}>
          {t('desktop.here.start')}
        </Button>
      </form>
    </section>
  );
}

function ProblemText({ code, host }) {
  const t = useT();
  const keys = {
    'no-owner': 'desktop.connect.noOwner',
    'unreachable-here': 'desktop.connect.unreachableHere',
    'unreachable-tailnet': 'desktop.connect.unreachableTailnet',
    certificate: 'desktop.connect.certificate',
    'not-quillmar': 'desktop.connect.notQuillmar',
    'server-too-old': 'desktop.connect.serverTooOld',
    'app-too-old': 'desktop.connect.appTooOld',
  };
  return <AlertLine>{t(keys[code] ?? 'desktop.connect.unreachable', { host })}</AlertLine>;
}

const FAIL_KEYS = {
  database: 'desktop.here.fail.database',
  start: 'desktop.here.fail.start',
  account: 'desktop.here.fail.account',
  computer: 'desktop.common.error',
  reach: 'desktop.common.error',
};

function SetupView({ setup, stage, onCancel, onRetry, onContinue }) {
  const t = useT();
  const [now, setNow] = useState(Date.now());
  const title = useRef(null);
  const primary = useRef(null);
  const handlers = useLatest({ setup, onCancel, onContinue });
  const { steps, changes, end } = setup;

  useEffect(() => {
    if (end !== 'running') return undefined;
    setNow(Date.now());
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [end]);
  useEffect(() => {
    if (end === 'running') title.current?.focus();
    else if (end === 'done' || end === 'failed') primary.current?.focus();
  }, [end]);
  useEffect(() => {
    // Captured first, so the window's own Escape handling sees it consumed.
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      const h = handlers.current;
      if (h.setup.end === 'done') h.onContinue();
      else if (h.setup.end !== 'stopping') h.onCancel();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const last = {};
  const reasons = {};
  for (const c of changes) {
    last[c.step] = c.state;
    if (c.state === 'warn') reasons[c.step] = c.reason;
  }
  const current = currentStep(steps, last);
  const shown = { ...last };
  if (end === 'failed') shown[current] = 'failed';
  const finished = steps.filter((s) => shown[s] === 'done' || shown[s] === 'warn').length;
  const activeFor = now - setup.activeAt;

  return (
    <section class="setup">
      <svg class={`computer-picture${end === 'failed' ? ' paused' : ''}`} viewBox="0 0 120 90" aria-hidden="true">
        <rect x="10" y="8" width="100" height="62" rx="8" />
        <rect x="44" y="74" width="32" height="6" rx="3" />
      </svg>
      <h1 tabIndex={-1} ref={title}>
        {end === 'done' ? t('desktop.here.ready') : t('desktop.here.setting')}
      </h1>
      <ol class="steps">
        {steps.map((step) => {
          const state = shown[step];
          const mark = state === 'done' ? 'check' : state === 'failed' ? 'cross' : state === 'warn' ? 'alert' : STEP_ICONS[step];
          const active = state === 'active' && end === 'running';
          return (
            <li class={`step ${state ?? 'waiting'}`} key={step} data-step={step}>
              <Icon name={mark} />
              <span class="step-text">
                <span class="step-name">
                  {t(`desktop.here.step.${step}`)}
                  {step === 'database' && <span class="note"> {t('desktop.here.step.databaseNote')}</span>}
                  {state && <span class="visually-hidden"> {t(`desktop.here.stepState.${state}`)}</span>}
                </span>
                {active && activeFor >= ELAPSED_FROM_MS && <span class="elapsed">{elapsed(activeFor)}</span>}
                {active && activeFor >= SLOW_FROM_MS && !(step === 'reach' && stage?.stage === 'approve') && (
                  <span class="slow">
                    {t('desktop.here.slow')} · <CopyDetails />
                  </span>
                )}
                {active && step === 'reach' && stage && stage.stage !== 'signingIn' && <ReachStageLine stage={stage} />}
                {state === 'failed' && (
                  <span class="step-failure">
                    <AlertLine>{t(FAIL_KEYS[step])}</AlertLine>
                    <CopyDetails />
                  </span>
                )}
                {state === 'warn' && step === 'reach' && <ReachProblemLine problem={reasons[step]} form="welcome" />}
              </span>
            </li>
          );
        })}
      </ol>
      <div class="progress" role="progressbar" aria-label={t('desktop.here.progress', { done: finished, total: steps.length })}>
        {steps.map((step) => (
          <span class={`segment ${shown[step] ?? 'waiting'}`} key={step} />
        ))}
        <span class="progress-label">{t('desktop.here.progress', { done: finished, total: steps.length })}</span>
      </div>
      <div class="actions">
        {end === 'done' ? (
          <Button kind="primary" buttonRef={primary} onClick={onContinue}>
            {t('desktop.common.continue')}
          </Button>
        ) : (
          <>
            <Button busy={end === 'stopping'} disabled={end === 'stopping'} onClick={onCancel}>
              {t('desktop.common.cancel')}
            </Button>
            {end === 'failed' && (
              <Button kind="primary" buttonRef={primary} onClick={onRetry}>
                {t('desktop.common.retry')}
              </Button>
            )}
          </>
        )}
      </div>
    </section>
  );
}
