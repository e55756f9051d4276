// The local home card of the Servers tab: state, address, reach, backups,
// restore, restart, stop, erase and the keep-running list.
import { useEffect, useState } from 'preact/hooks';

import { createBusyGuard, displayPath, nightlyAt, nonBreakingHyphens, subFolder, timeOfDay } from '../../platform/index.js';
import { useHost, useT, useTexts, useToast } from '../context.js';
import { useMounted, useShown, useTailscale } from '../hooks.js';
import { ReachProblemLine, ReachRow, ReachStageLine } from '../reach.jsx';
import { AboutHint, AlertLine, Button, ConfirmActions, CopyDetails, Dialog, Icon, LinkButton, Switch } from '../ui.jsx';

const LIVE_PHASES = ['running', 'starting', 'updating'];

// The card's busy guard as component state.
function useBusy() {
  const [running, setRunning] = useState(null);
  const [guard] = useState(() => createBusyGuard((name) => setRunning(name)));
  return { running, run: (name, operation) => guard.run(name, operation) };
}

export function LocalCards({ status, current }) {
  const busy = useBusy();
  if (status.run) return <RunningCard status={status} current={current} busy={busy} />;
  if (status.installed === 'app' && status.owner) return <StoppedCard status={status} busy={busy} />;
  return null;
}

function StoppedCard({ status, busy }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const fail = () => toast(t('desktop.common.error'), 'alert');
  return (
    <div class="local">
      <div class="card local-card stopped">
        <div class="row">
          <div class="row-main">
            <Icon name="computer" />
            <span class="server-text">
              <strong>{t('desktop.server.title')}</strong>
              <span class="muted">{t('desktop.server.notHere', { path: displayPath(status.dir) })}</span>
            </span>
            <Button
              kind="primary"
              busy={busy.running === 'start'}
              disabled={!!busy.running}
              onClick={() => busy.run('start', () => host.startLocalServer().catch(fail))}
            >
              {t('desktop.server.startHere')}
            </Button>
          </div>
        </div>
      </div>
      <div class="under-card">
        <EraseButton status={status} busy={busy} />
      </div>
    </div>
  );
}

function StateChip({ status }) {
  const t = useT();
  const { language } = useTexts();
  if (status.phase === 'running')
    return (
      <span class="chip ok">
        <Icon name="check" />
        {t('desktop.server.running')}
      </span>
    );
  const alert = status.phase === 'failing' || status.phase === 'stopped';
  let text;
  if (status.held && typeof status.heldUntil === 'number')
    text = t('desktop.server.stoppedUntil', { time: timeOfDay(status.heldUntil, language) });
  else if (status.held) text = t('desktop.server.stoppedHeld');
  else {
    const phase = ['starting', 'updating', 'failing', 'restarting'].includes(status.phase) ? status.phase : 'stopped';
    text = t(`desktop.server.${phase}`);
  }
  return (
    <span class="chip waiting">
      {alert && <Icon name="alert" />}
      {text}
    </span>
  );
}

function RunningCard({ status, current, busy }) {
  const t = useT();
  const { language } = useTexts();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [reachBusy, setReachBusy] = useState(false);
  const [stage, setStage] = useState(null);
  const [problem, setProblem] = useState(null);
  const [dialog, setDialog] = useState(null);
  const [restoreFile, setRestoreFile] = useState(null);
  const fail = () => toast(t('desktop.common.error'), 'alert');

  useEffect(() => host.onLocalReach((payload) => mounted.current && payload && setStage(payload)), [host]);

  const address = status.publicUrl ?? status.url ?? null;
  const live = LIVE_PHASES.includes(status.phase);
  const files = Array.isArray(status.backups?.files) ? status.backups.files : [];
  const newest = files[0];
  const backups = status.backups ?? {};

  const reachOperation = (on) => {
    setReachBusy(true);
    setStage(null);
    setProblem(null);
    host
      .setLocalReach(on)
      .then(
        (result) => {
          if (!mounted.current) return;
          if (result && result.ok === false && result.problem?.reason !== 'stopped') setProblem(result.problem ?? null);
        },
        () => fail(),
      )
      .finally(() => mounted.current && setReachBusy(false));
  };

  const closeDialog = () => setDialog(null);
  const stop = (forget, minutes) =>
    busy.run('stop', () => host.stopLocalServer(forget, minutes).then(closeDialog, fail));

  const restore = () => {
    const file = restoreFile ?? newest?.path;
    const chosen = files.find((f) => f.path === file);
    busy.run('restore', () =>
      host.restoreLocalServer(file).then(
        () => {
          closeDialog();
          toast(t('desktop.server.restored', { time: timeOfDay(chosen?.at, language) }), 'check');
        },
        (error) => {
          closeDialog();
          if (error === 'start') toast(t('desktop.server.restoreFailed'), 'alert');
          else if (!isDeclined(error)) toast(t('desktop.server.restoreUnreadable'), 'alert');
        },
      ),
    );
  };

  const backupLine = () => {
    if (backups.problem === 'backup') return <span class="waiting-text">{t('desktop.server.backupFailed')}</span>;
    const at = timeOfDay(nightlyAt(), language);
    if (newest) {
      const time = timeOfDay(newest.at, language);
      return backups.nightly ? t('desktop.server.nightlyLast', { at, time }) : t('desktop.server.lastBackup', { time });
    }
    return backups.nightly ? t('desktop.server.nightlyNone', { at }) : t('desktop.server.noBackup');
  };

  return (
    <div class="local">
      <div class="card local-card running">
        <div class="row">
          <div class="row-main">
            <Icon name="computer" />
            <span class="server-text">
              <strong>{t('desktop.server.title')}</strong>
              <span class="muted">{status.reach ? t('desktop.servers.hereTailnet') : t('desktop.servers.hereOnly')}</span>
            </span>
            <StateChip status={status} />
          </div>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">{t('desktop.server.address')}</span>
            <code class="address">{address ?? ''}</code>
            {address && address === current ? (
              <span class="chip">
                <Icon name="check" />
                {t('desktop.servers.openNow')}
              </span>
            ) : (
              <Button disabled={!address} onClick={() => host.chooseServer(address, null).catch(() => {})}>
                {t('desktop.servers.open')}
              </Button>
            )}
          </div>
        </div>
        {status.phase === 'failing' && (
          <div class="row">
            <p>{t('desktop.server.failingWhy')}</p>
            <div class="actions">
              <CopyDetails button />
              {/* backend.log lies in the data folder itself; there is no logs sub-folder to show */}
              <Button onClick={() => host.revealFolder(status.dir).catch(() => {})}>
                {t('desktop.server.showLogs')}
              </Button>
            </div>
          </div>
        )}
        <ReachRow
          tailscale={tailscale}
          on={!!status.reach}
          busy={reachBusy || status.phase !== 'running'}
          onChange={(on) => (on ? reachOperation(true) : setDialog('reachOff'))}
        />
        {reachBusy && stage && <ReachStageLine stage={stage} />}
        {problem && <ReachProblemLine problem={problem} form="prefs" />}
        <div class="row">
          <div class="row-main">
            <span class="row-title">{t('desktop.server.phone')}</span>
            {!status.reach && <span class="muted">{t('desktop.server.phoneOff')}</span>}
            <Button
              disabled={!status.reach || status.phase !== 'running'}
              onClick={() => host.openExternal(`${address}/?open=phone`).catch(() => {})}
            >
              {t('desktop.server.showQr')}
            </Button>
          </div>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.here.usage')}
              <AboutHint label={t('desktop.here.usage')}>
                {`${t('desktop.here.usageText')} ${t('desktop.server.usageRestart')}`}
              </AboutHint>
            </span>
            <Switch
              label={t('desktop.here.usage')}
              checked={!!status.usage}
              disabled={!!busy.running}
              onChange={(on) => busy.run('usage', () => host.setLocalUsage(on).catch(fail))}
            />
          </div>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.server.raz')}
              <AboutHint label={t('desktop.server.raz')}>{t('desktop.server.razText')}</AboutHint>
            </span>
            <Button
              disabled={status.phase !== 'running'}
              onClick={() => host.openExternal(`${address}/?open=raz`).catch(() => {})}
            >
              {t('desktop.servers.open')}
            </Button>
          </div>
        </div>
        {status.version && <p class="muted version-note">{t('desktop.server.version', { version: status.version })}</p>}
      </div>

      <h2>{t('desktop.server.backups')}</h2>
      <div class="card backups">
        <div class="row">
          <div class="row-main">
            <span class="row-title">{t('desktop.server.nightly')}</span>
            <Switch
              label={t('desktop.server.nightly')}
              checked={!!backups.nightly}
              onChange={(on) => host.setLocalBackups(on, backups.copyTo ?? null).catch(fail)}
            />
          </div>
          <p class="row-line muted backup-line">{backupLine()}</p>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.server.copyTo')}
              <AboutHint label={t('desktop.server.copyTo')}>{t('desktop.server.copyToText')}</AboutHint>
            </span>
            {backups.copyTo && (
              <Button onClick={() => host.setLocalBackups(!!backups.nightly, null).catch(fail)}>
                {t('desktop.server.copyToStop')}
              </Button>
            )}
            <Button
              onClick={() =>
                host.pickFolder().then((path) => {
                  if (typeof path === 'string' && path) return host.setLocalBackups(!!backups.nightly, path).catch(fail);
                  return undefined;
                }, fail)
              }
            >
              {backups.copyTo ? t('desktop.server.change') : t('desktop.server.choose')}
            </Button>
          </div>
          <p class="row-line muted copy-line">
            {backups.problem === 'copy'
              ? t('desktop.server.copyFailed')
              : backups.copyTo
                ? displayPath(backups.copyTo)
                : t('desktop.server.copyToNone')}
          </p>
        </div>
        <div class="row actions">
          <Button
            busy={busy.running === 'backup'}
            disabled={!live || !!busy.running}
            onClick={() =>
              busy.run('backup', () =>
                host.backupLocalServer().then(
                  (file) => toast(t('desktop.server.backedUp', { file: displayPath(file) }), 'check'),
                  fail,
                ),
              )
            }
          >
            {t('desktop.server.backup')}
          </Button>
          <Button
            disabled={!files.length || !!busy.running}
            onClick={() => {
              setRestoreFile(newest?.path ?? null);
              setDialog('restore');
            }}
          >
            {t('desktop.server.restore')}
          </Button>
          <Button onClick={() => host.revealFolder(files.length ? subFolder(status.dir, 'backups') : status.dir).catch(() => {})}>
            {host.platform === 'mac' ? t('desktop.server.reveal') : t('desktop.server.revealFiles')}
          </Button>
        </div>
      </div>

      <div class="under-card actions">
        {live ? (
          <>
            <Button
              busy={busy.running === 'restart'}
              disabled={!!busy.running}
              onClick={() => busy.run('restart', () => host.restartLocalServer().catch(fail))}
            >
              {t('desktop.server.restart')}
            </Button>
            <Button disabled={!!busy.running} onClick={() => setDialog('stop')}>
              {t('desktop.server.stop')}
            </Button>
          </>
        ) : (
          <Button
            kind="primary"
            busy={busy.running === 'start'}
            disabled={!!busy.running}
            onClick={() => busy.run('start', () => host.startLocalServer().catch(fail))}
          >
            {t('desktop.server.start')}
          </Button>
        )}
        <span class="spacer" />
        <EraseButton status={status} busy={busy} />
        <LinkButton danger onClick={() => setDialog('stopHere')}>
          {t('desktop.server.stopHere')}
        </LinkButton>
      </div>

      <KeepRunning awake={!!status.awake} />

      <Dialog
        open={dialog === 'stop'}
        title={t('desktop.server.stopTitle')}
        locked={busy.running === 'stop'}
        onClose={closeDialog}
        actions={
          <ConfirmActions working={busy.running === 'stop'} onCancel={closeDialog}>
            <Button disabled={!!busy.running} onClick={() => stop(false, 60)}>
              {t('desktop.server.stopFor1h')}
            </Button>
            <Button kind="danger" disabled={!!busy.running} onClick={() => stop(false, null)}>
              {t('desktop.server.stopUntilStart')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.stopBody')}</p>
      </Dialog>
      <Dialog
        open={dialog === 'stopHere'}
        title={t('desktop.server.stopHereTitle')}
        locked={busy.running === 'stop'}
        onClose={closeDialog}
        actions={
          <ConfirmActions working={busy.running === 'stop'} onCancel={closeDialog}>
            <Button kind="danger" busy={busy.running === 'stop'} disabled={!!busy.running} onClick={() => stop(true, null)}>
              {t('desktop.server.stopHereConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.stopHereBody', { path: displayPath(status.dir) })}</p>
      </Dialog>
      <Dialog
        open={dialog === 'reachOff'}
        title={t('desktop.server.reachOffTitle')}
        onClose={closeDialog}
        actions={
          <ConfirmActions onCancel={closeDialog}>
            <Button
              kind="danger"
              onClick={() => {
                closeDialog();
                reachOperation(false);
              }}
            >
              {t('desktop.server.reachOffConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{`${t('desktop.server.reachOffBody')} ${t('desktop.server.reachRestart')}`}</p>
      </Dialog>
      <Dialog
        open={dialog === 'restore'}
        title={t('desktop.server.restoreTitle')}
        locked={busy.running === 'restore'}
        onClose={closeDialog}
        actions={
          <ConfirmActions working={busy.running === 'restore'} onCancel={closeDialog}>
            <Button kind="danger" busy={busy.running === 'restore'} disabled={!!busy.running} onClick={restore}>
              {t('desktop.server.restoreConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.restoreBody')}</p>
        <label class="field">
          <span>{t('desktop.server.restoreWhich')}</span>
          <select value={restoreFile ?? ''} onChange={(e) => setRestoreFile(e.currentTarget.value)}>
            {files.map((f) => (
              <option value={f.path} key={f.path}>
                {t('desktop.server.backupOf', { time: timeOfDay(f.at, language) })}
              </option>
            ))}
          </select>
        </label>
      </Dialog>
    </div>
  );
}

// The native side answers a declined restore confirmation with this text;
// the user said no, so there is nothing to report.
export const RESTORE_DECLINED = '已取消恢复';
const isDeclined = (error) => error === RESTORE_DECLINED;

function EraseButton({ status, busy }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const [open, setOpen] = useState(false);
  const [erasing, setErasing] = useState(false);
  const [alert, setAlert] = useState(null);
  const disabled =
    !!busy.running || !status.eraseTo || ['starting', 'updating', 'restarting'].includes(status.phase);
  const erase = () => {
    if (erasing) return;
    setErasing(true);
    setAlert(null);
    host.eraseLocalServer().then(
      (path) => {
        if (!mounted.current) return;
        setErasing(false);
        setOpen(false);
        toast(t('desktop.server.erased', { path: displayPath(path) }), 'check');
      },
      (error) => {
        if (!mounted.current) return;
        setErasing(false);
        setAlert(
          error === 'held'
            ? t('desktop.server.eraseHeld')
            : error === 'move'
              ? t('desktop.server.eraseMoveFailed', { path: displayPath(status.dir) })
              : t('desktop.common.error'),
        );
      },
    );
  };
  return (
    <>
      <LinkButton
        danger
        disabled={disabled}
        onClick={() => {
          setAlert(null);
          setOpen(true);
        }}
      >
        {t('desktop.server.erase')}
      </LinkButton>
      <Dialog
        open={open}
        title={t('desktop.server.eraseTitle')}
        locked={erasing}
        onClose={() => setOpen(false)}
        actions={
          <ConfirmActions working={erasing} onCancel={() => setOpen(false)}>
            <Button kind="danger" busy={erasing} disabled={erasing} onClick={erase}>
              {t('desktop.server.eraseConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.eraseBody', { path: nonBreakingHyphens(displayPath(status.eraseTo ?? '')) })}</p>
        {alert && <AlertLine>{alert}</AlertLine>}
      </Dialog>
    </>
  );
}

const KEEP_ITEMS = [
  ['login', 'desktop.server.keepLogin', 'desktop.server.keepLoginOn'],
  ['autoLogin', 'desktop.server.keepAutoLogin', 'desktop.server.keepAutoLoginOpen', 'users'],
  ['autoRestart', 'desktop.server.keepPower', 'desktop.server.keepPowerOpen', 'energy'],
  ['awake', 'desktop.server.keepAwake'],
];

export function KeepRunning({ awake = null }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const [values, setValues] = useState({ login: null, autoLogin: null, autoRestart: null });

  const refresh = () => {
    host.autostart().then(
      (on) => mounted.current && setValues((v) => ({ ...v, login: on === true })),
      () => {},
    );
    host.keepRunning().then(
      (r) =>
        mounted.current &&
        r &&
        setValues((v) => ({
          ...v,
          autoLogin: typeof r.autoLogin === 'boolean' ? r.autoLogin : null,
          autoRestart: typeof r.autoRestart === 'boolean' ? r.autoRestart : null,
        })),
      () => {},
    );
  };
  useEffect(() => {
    refresh();
    window.addEventListener('focus', refresh);
    return () => window.removeEventListener('focus', refresh);
  }, []);
  useShown('prefs', refresh);

  const all = { ...values, awake: host.platform === 'mac' ? awake : null };
  const items = KEEP_ITEMS.filter(([name]) => typeof all[name] === 'boolean');
  if (!items.length) return null;
  const fix = (name, page) => {
    if (name === 'login')
      host.setAutostart(true).then(refresh, () => toast(t('desktop.common.error'), 'alert'));
    else if (page) host.openSystemSettings(page).catch(() => {});
  };
  return (
    <section class="keep">
      <h2>{t('desktop.server.keep')}</h2>
      <ul class="card">
        {items.map(([name, title, fixText, page]) => {
          const done = all[name];
          return (
            <li class="row keep-row" key={name} data-item={name}>
              <div class="row-main">
                <Icon name={done ? 'check' : 'dot'} />
                <span class="row-title">
                  {t(title)}
                  <span class="visually-hidden"> {done ? t('desktop.server.keepOn') : t('desktop.server.keepOff')}</span>
                </span>
                {!done && fixText && <Button onClick={() => fix(name, page)}>{t(fixText)}</Button>}
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
