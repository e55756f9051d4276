// What the local screen shows before a setup runs: the wait for the status,
// a home that runs, one set up in a terminal that is stopped, one already
// serving, and the form that sets a home up here.
import { useEffect, useRef } from 'preact/hooks';

import { Phase, Work, displayPath, isEmail, timeOfDay } from '../../platform/index.js';
import { useHost, useT, useTexts } from '../context.js';
import { FailingRow } from '../failing.jsx';
import { ReachRow } from '../reach.jsx';
import { AboutHint, AlertLine, Button, CopyCommand, Spinner, Switch, WaitLine } from '../ui.jsx';
import { BackLink, PROBLEM_KEYS } from './common.jsx';
import { NAME_MAX } from './here-flow.js';

const EMAIL_MAX = 254;

export function HereWaiting({ back }) {
  const t = useT();
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.title')}</h1>
      <p class="muted">
        <Spinner />
      </p>
    </section>
  );
}

// The works whose end "Open it" names: every one.
const OPEN_WAITS = Object.values(Work);

function OpenWait({ waiting }) {
  const t = useT();
  return (
    <WaitLine>
      {t(waiting === 'starting' ? 'desktop.server.starting' : `desktop.here.opensAfter.${OPEN_WAITS.includes(waiting) ? waiting : 'other'}`)}
    </WaitLine>
  );
}

// `opening`: what a pressed "Open it" waits for ({ wait }: a work's word or
// "starting"), or that it cannot open ({ why }).
export function HereRunning({ back, dir, opening, onOpen }) {
  const t = useT();
  const waiting = opening?.wait ?? null;
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.running')}</h1>
      <p class="lead">{t('desktop.here.runningText')}</p>
      <Button kind="primary" busy={!!waiting} disabled={!!waiting} onClick={onOpen}>
        {t('desktop.here.openIt')}
      </Button>
      {waiting && <OpenWait waiting={waiting} />}
      {opening?.why && <AlertLine>{t('desktop.server.notHere', { path: displayPath(dir) })}</AlertLine>}
    </section>
  );
}

// A home set up here that the user stopped "until I start it" (`until`
// null) or until a time: Start clears the hold and starts it. `starting`:
// whether the start is being asked for and the text of its refusal (its
// key and what fills it);
// `opening`: what the started home is waited for with, or that it did not
// come up; `latest`: the status heard last, whose failure is then shown as
// the preferences' card shows it.
export function HereHeld({ back, dir, until, starting, opening, latest, onStart }) {
  const t = useT();
  const { language } = useTexts();
  const path = displayPath(dir);
  const waiting = opening?.wait ?? null;
  const busy = starting.busy || !!waiting;
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.held')}</h1>
      <p class="lead">
        {until === null
          ? t('desktop.here.heldText', { path })
          : t('desktop.here.heldUntilText', { time: timeOfDay(until, language), path })}
      </p>
      <Button kind="primary" busy={busy} disabled={busy} onClick={onStart}>
        {t('desktop.server.start')}
      </Button>
      {waiting && <OpenWait waiting={waiting} />}
      {starting.problem && <AlertLine>{t(starting.problem.key, starting.problem.values)}</AlertLine>}
      {opening?.why && <AlertLine>{t('desktop.here.fail.start')}</AlertLine>}
      {opening?.why && latest?.phase === Phase.failing && (
        <FailingRow
          dir={latest.dir ?? dir}
          heldElsewhere={latest.heldElsewhere === true}
          failure={latest.failure}
          failureAt={latest.failureAt}
        />
      )}
    </section>
  );
}

export function HereStopped({ back, dir, onRetry }) {
  const t = useT();
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.notRunning')}</h1>
      <p class="lead">{t('desktop.here.notRunningText', { path: displayPath(dir) })}</p>
      <CopyCommand command={`quillmar serve --data ${JSON.stringify(String(dir ?? ''))}`} />
      <Button onClick={onRetry}>{t('desktop.common.retry')}</Button>
    </section>
  );
}

// The problem of a checked address, as a line alone: the local screen offers
// none of the connect screen's ways out.
function ProblemText({ code, host }) {
  const t = useT();
  return <AlertLine>{t(PROBLEM_KEYS[code] ?? PROBLEM_KEYS.unreachable, { host })}</AlertLine>;
}

export function HereAlready({ back, terminal, use, onUse }) {
  const t = useT();
  return (
    <section class="here">
      <BackLink onClick={back} />
      <h1>{t('desktop.here.already')}</h1>
      <p class="lead">{t(terminal ? 'desktop.here.alreadyText' : 'desktop.here.alreadyDocker')}</p>
      {use.problem && <ProblemText code={use.problem.code} host={use.problem.host} />}
      <Button kind="primary" busy={use.checking} onClick={onUse}>
        {t('desktop.here.useIt')}
      </Button>
    </section>
  );
}

function FormField({ label, error, errorId, inputRef, ...input }) {
  return (
    <label>
      <span>{label}</span>
      <input
        {...input}
        ref={inputRef}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={error ? errorId : undefined}
      />
      {error && (
        <span class="field-error" id={errorId}>
          {error}
        </span>
      )}
    </label>
  );
}

// The setup form; `asking` adds the owner's name and email. `onField(name,
// value)` changes a field, `onRefuse` marks a submit with missing fields.
export function HereForm({ back, status, form, asking, tailscale, onField, onRefuse, onStart }) {
  const t = useT();
  const host = useHost();
  const nameInput = useRef(null);
  const startButton = useRef(null);
  const { name, email, reach, usage, refused } = form;

  // Shown anew for every status read, so the keyboard starts where the form does.
  useEffect(() => {
    (asking ? nameInput.current : startButton.current)?.focus();
  }, []);

  const nameMissing = !name.trim();
  const emailBad = !isEmail(email);
  const submit = (e) => {
    e.preventDefault();
    if (asking && (nameMissing || emailBad)) {
      onRefuse();
      return;
    }
    onStart();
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
            <FormField
              label={t('desktop.here.name')}
              error={refused && nameMissing ? t('desktop.here.nameNeeded') : null}
              errorId="here-name-error"
              inputRef={nameInput}
              type="text"
              name="name"
              value={name}
              maxLength={NAME_MAX}
              onInput={(e) => onField('name', e.currentTarget.value)}
            />
            <FormField
              label={t('desktop.here.email')}
              error={refused && emailBad ? t('desktop.here.emailNeeded') : null}
              errorId="here-email-error"
              type="email"
              name="email"
              value={email}
              maxLength={EMAIL_MAX}
              spellcheck={false}
              onInput={(e) => onField('email', e.currentTarget.value)}
            />
          </div>
        )}
        <div class="card">
          <ReachRow tailscale={tailscale} on={reach} busy={false} onChange={(on) => onField('reach', on)} />
          <div class="row">
            <div class="row-main">
              <span class="row-title">
                {t('desktop.here.usage')}
                <AboutHint label={t('desktop.here.usage')}>{t('desktop.here.usageText')}</AboutHint>
              </span>
              <Switch label={t('desktop.here.usage')} checked={usage} onChange={(on) => onField('usage', on)} />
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
