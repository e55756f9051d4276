// The reach pieces shared by the welcome and preferences windows.
import { useHost, useT } from './context.js';
import { AboutHint, AlertLine, Button, CopyCommand, CopyDetails, Icon, LinkButton, Spinner, Switch } from './ui.jsx';
import { writeSetting } from '../platform/index.js';

export function tailscalePath(platform, state, app) {
  if (platform === 'windows') return 'tray';
  if (platform === 'linux' || (state === 'off' && !app)) return 'terminal';
  return 'app';
}

export function ReachRow({ tailscale, on, busy, onChange }) {
  const t = useT();
  const host = useHost();
  const path = tailscalePath(host.platform, tailscale?.state, tailscale?.app);
  const ready = tailscale?.state === 'on' || on;
  const open = (page) => host.openTailscale(page).catch(() => {});
  let line = null;
  if (!tailscale && !on)
    line = (
      <p class="row-line muted">
        <Spinner /> {t('desktop.here.reachChecking')}
      </p>
    );
  else if (!ready && tailscale?.state === 'missing')
    line = (
      <p class="row-line muted">
        {t('desktop.here.reachMissing')} <LinkButton onClick={() => open('download')}>{t('desktop.here.getTailscale')}</LinkButton>
      </p>
    );
  else if (!ready && tailscale?.state === 'off')
    line =
      path === 'tray' ? (
        <p class="row-line muted">{t('desktop.here.reachTray')}</p>
      ) : path === 'app' ? (
        <p class="row-line muted">
          {t('desktop.here.reachOff')} <LinkButton onClick={() => open('app')}>{t('desktop.here.openTailscale')}</LinkButton>
        </p>
      ) : (
        <p class="row-line muted">
          {t('desktop.here.reachOffTerminal')} <CopyCommand command="sudo tailscale up" inline />
        </p>
      );
  return (
    <div class="row reach-row">
      <div class="row-main">
        <span class="row-title">
          {t('desktop.here.reach')}
          <AboutHint label={t('desktop.here.reach')}>{t('desktop.here.reachText')}</AboutHint>
        </span>
        <Switch label={t('desktop.here.reach')} checked={!!on} disabled={!ready || busy} onChange={onChange} />
      </div>
      {line}
    </div>
  );
}

export function ReachStageLine({ stage }) {
  const t = useT();
  const host = useHost();
  if (!stage?.stage) return null;
  const approve = stage.stage === 'approve';
  return (
    <div class="reach-stage">
      <p class={approve ? '' : 'shimmer'}>
        {!approve && <Spinner />} {t(`desktop.here.reachStage.${stage.stage}`)}
      </p>
      {approve && (
        <div class="actions">
          <Button kind="primary" onClick={() => host.openTailscale('https').catch(() => {})}>
            {t('desktop.here.approveOpen')}
          </Button>
          <Button onClick={() => host.stopLocalReach().catch(() => {})}>{t('desktop.here.approveStop')}</Button>
        </div>
      )}
    </div>
  );
}

const REASONS = ['https', 'operator', 'serve', 'notConnected', 'stopped', 'start', 'back'];

// form: 'welcome' or 'prefs'.
export function ReachProblemLine({ problem, form }) {
  const t = useT();
  const host = useHost();
  if (!problem) return null;
  const reason = REASONS.includes(problem.reason) ? problem.reason : 'start';
  const reasonText = t(`desktop.here.reason.${reason}`);
  const text = reason === 'back' ? reasonText : t('desktop.server.reachFailed', { reason: reasonText });
  const open = (page) => host.openTailscale(page).catch(() => {});
  let fix = null;
  if (reason === 'serve') fix = <span>{t('desktop.here.serveFix')}</span>;
  else if (reason === 'notConnected') {
    const path = tailscalePath(host.platform, 'off', problem.app);
    fix =
      path === 'tray' ? (
        <span>{t('desktop.here.connectTray')}</span>
      ) : path === 'app' ? (
        <LinkButton onClick={() => open('app')}>{t('desktop.here.openTailscale')}</LinkButton>
      ) : (
        <CopyCommand command="sudo tailscale up" inline />
      );
  } else if (reason === 'https') fix = <LinkButton onClick={() => open('https')}>{t('desktop.here.turnOn')}</LinkButton>;
  else if (reason === 'operator')
    fix = (
      <span>
        {t('desktop.here.operatorRun')} <CopyCommand command="sudo tailscale set --operator=$USER" inline />
      </span>
    );
  else if (reason === 'start' || reason === 'back') fix = <CopyDetails />;
  return (
    <div class="reach-problem">
      <AlertLine icon={form === 'prefs'}>{text}</AlertLine>
      {fix && <div class="fix">{fix}</div>}
      {form === 'welcome' && (
        <Button
          onClick={() => {
            writeSetting('prefsTab', 'servers');
            host.showWindow('prefs').catch(() => {});
          }}
        >
          {t('desktop.here.fail.retry')}
        </Button>
      )}
    </div>
  );
}

