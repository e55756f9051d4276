// The setup of the local home in progress: its steps, the time a slow one
// takes, its failure, and the way on.
import { useEffect, useRef, useState } from 'preact/hooks';

import { elapsed } from '../../platform/index.js';
import { useT } from '../context.js';
import { useLatest } from '../hooks.js';
import { ReachProblemLine, ReachStageLine } from '../reach.jsx';
import { AlertLine, Button, CopyDetails, Icon } from '../ui.jsx';
import { currentStep } from './here-flow.js';

export const ELAPSED_FROM_MS = 10000;
export const SLOW_FROM_MS = 30000;
const STEP_ICONS = { database: 'database', start: 'power', account: 'person', computer: 'agent', reach: 'phone' };

const FAIL_KEYS = {
  database: 'desktop.here.fail.database',
  start: 'desktop.here.fail.start',
  account: 'desktop.here.fail.account',
  computer: 'desktop.common.error',
  reach: 'desktop.common.error',
};

export function SetupView({ setup, stage, onCancel, onRetry, onContinue }) {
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
                    <AlertLine>{setup.refusal ? t(setup.refusal.key, setup.refusal.values) : t(FAIL_KEYS[step])}</AlertLine>
                    {!setup.refusal && <CopyDetails />}
                  </span>
                )}
                {state === 'warn' && step === 'reach' && <ReachProblemLine problem={reasons[step]} form="welcome" />}
              </span>
            </li>
          );
        })}
      </ol>
      <div class="progress" role="progressbar" aria-label={t('desktop.here.progress', { count: finished, total: steps.length })}>
        {steps.map((step) => (
          <span class={`segment ${shown[step] ?? 'waiting'}`} key={step} />
        ))}
        <span class="progress-label">{t('desktop.here.progress', { count: finished, total: steps.length })}</span>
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
