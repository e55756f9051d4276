// The card of a running local home: its state, address, reach, phone, usage
// and remote access rows.
import { Phase, Work, timeOfDay } from '../../../platform/index.js';
import { useHost, useT, useTexts } from '../../context.js';
import { ReachProblemLine, ReachRow, ReachStageLine } from '../../reach.jsx';
import { FailingRow } from '../../failing.jsx';
import { AboutHint, Button, Icon, Switch, WaitLine } from '../../ui.jsx';

export function StateChip({ status }) {
  const t = useT();
  const { language } = useTexts();
  if (status.phase === Phase.running)
    return (
      <span class="chip ok">
        <Icon name="check" />
        {t('desktop.server.running')}
      </span>
    );
  const alert = status.phase === Phase.failing || status.phase === Phase.stopped;
  let text;
  if (status.held && typeof status.heldUntil === 'number')
    text = t('desktop.server.stoppedUntil', { time: timeOfDay(status.heldUntil, language) });
  else if (status.held) text = t('desktop.server.stoppedHeld');
  else {
    const phase = [Phase.starting, Phase.updating, Phase.failing, Phase.restarting].includes(status.phase)
      ? status.phase
      : Phase.stopped;
    text = t(`desktop.server.${phase}`);
  }
  return (
    <span class="chip waiting">
      {alert && <Icon name="alert" />}
      {text}
    </span>
  );
}

// While the local server finishes what its last run left (`work` "settle"):
// why it waits, beside its state. A start waits for it; other work is refused.
export function SettleLine({ status }) {
  const t = useT();
  if (status.work !== Work.settle) return null;
  return <WaitLine>{t(status.phase === Phase.starting ? 'desktop.here.opensAfter.settle' : 'desktop.server.busy.settle')}</WaitLine>;
}

function AddressRow({ address, current }) {
  const t = useT();
  const host = useHost();
  return (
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
  );
}

// `reach` is the run of the reach switch; `onReach(on)` asks for a change.
export function HomeCard({ status, current, address, busy, reach, tailscale, onReach, onUsage }) {
  const t = useT();
  const host = useHost();
  return (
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
        <SettleLine status={status} />
      </div>
      <AddressRow address={address} current={current} />
      {status.phase === Phase.failing && (
        <FailingRow
          dir={status.dir}
          heldElsewhere={status.heldElsewhere === true}
          failure={status.failure}
          failureAt={status.failureAt}
        />
      )}
      <ReachRow tailscale={tailscale} on={!!status.reach} busy={reach.busy || status.phase !== Phase.running} onChange={onReach} />
      {reach.busy && reach.stage && <ReachStageLine stage={reach.stage} />}
      {reach.problem && <ReachProblemLine problem={reach.problem} form="prefs" />}
      <div class="row">
        <div class="row-main">
          <span class="row-title">{t('desktop.server.phone')}</span>
          {!status.reach && <span class="muted">{t('desktop.server.phoneOff')}</span>}
          <Button
            disabled={!status.reach || status.phase !== Phase.running}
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
          <Switch label={t('desktop.here.usage')} checked={!!status.usage} disabled={!!busy.running} onChange={onUsage} />
        </div>
      </div>
      <div class="row">
        <div class="row-main">
          <span class="row-title">
            {t('desktop.server.raz')}
            <AboutHint label={t('desktop.server.raz')}>{t('desktop.server.razText')}</AboutHint>
          </span>
          <Button disabled={status.phase !== Phase.running} onClick={() => host.openExternal(`${address}/?open=raz`).catch(() => {})}>
            {t('desktop.servers.open')}
          </Button>
        </div>
      </div>
      {status.version && <p class="muted version-note">{t('desktop.server.version', { version: status.version })}</p>}
    </div>
  );
}
