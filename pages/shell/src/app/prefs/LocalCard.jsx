// The local home cards of the Servers tab: the running home (state, address,
// reach, backups, restore, restart, stop, erase and the keep-running list),
// or the stopped one.
import { useEffect, useReducer } from 'preact/hooks';

import { Phase, RESTORE_DECLINED, Work, displayPath, sayRefusal, timeOfDay } from '../../platform/index.js';
import { useHost, useT, useTexts, useToast } from '../context.js';
import { startStopWait, useMounted, useTailscale } from '../hooks.js';
import { Button, Icon, LinkButton } from '../ui.jsx';
import { BackupsCard } from './local/BackupsCard.jsx';
import { EraseButton } from './local/EraseButton.jsx';
import { HomeCard, SettleLine } from './local/HomeCard.jsx';
import { KeepRunning } from './local/KeepRunning.jsx';
import { LocalDialogs } from './local/LocalDialogs.jsx';
import { RUNNING_CARD_START, runningCardReducer } from './local/running-card.js';

const LIVE_PHASES = [Phase.running, Phase.starting, Phase.updating];

// What a verb's failure says: a refusal says what refused it.
function useFailText() {
  const t = useT();
  const { language } = useTexts();
  return (error) => sayRefusal(t, error, language) ?? t('desktop.common.error');
}

// A verb's failure as a toast, for a verb no open dialog waits on.
function useFail() {
  const toast = useToast();
  const failText = useFailText();
  return (error) => toast(failText(error), 'alert');
}

// `busy` is the window's busy guard, so that work outlasts the tab.
export function LocalCards({ status, current, busy }) {
  if (status.run) return <RunningCard status={status} current={current} busy={busy} />;
  if (status.installed === 'app' && status.owner) return <StoppedCard status={status} busy={busy} />;
  return null;
}

function StoppedCard({ status, busy }) {
  const t = useT();
  const host = useHost();
  const fail = useFail();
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
              disabled={startStopWait(busy)}
              onClick={() => busy.run('start', () => host.startLocalServer().catch(fail))}
            >
              {t('desktop.server.startHere')}
            </Button>
          </div>
          <SettleLine status={status} />
        </div>
      </div>
      <div class="under-card">
        <EraseButton status={status} busy={busy} />
      </div>
    </div>
  );
}

// Restart and stop of a live home, or its start; erase and stop running here.
function ControlRow({ status, live, busy, fail, onOpen }) {
  const t = useT();
  const host = useHost();
  return (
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
          <Button disabled={startStopWait(busy)} onClick={() => onOpen('stop')}>
            {t('desktop.server.stop')}
          </Button>
        </>
      ) : (
        <Button
          kind="primary"
          busy={busy.running === 'start'}
          disabled={startStopWait(busy)}
          onClick={() => busy.run('start', () => host.startLocalServer().catch(fail))}
        >
          {t('desktop.server.start')}
        </Button>
      )}
      <span class="spacer" />
      <EraseButton status={status} busy={busy} />
      <LinkButton danger disabled={startStopWait(busy)} onClick={() => onOpen('stopHere')}>
        {t('desktop.server.stopHere')}
      </LinkButton>
    </div>
  );
}

function RunningCard({ status, current, busy }) {
  const t = useT();
  const { language } = useTexts();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [state, dispatch] = useReducer(runningCardReducer, RUNNING_CARD_START);
  const fail = useFail();
  const failText = useFailText();

  useEffect(() => host.onLocalReach((payload) => mounted.current && payload && dispatch({ type: 'reachStage', stage: payload })), [host]);

  const address = status.publicUrl ?? status.url ?? null;
  const live = LIVE_PHASES.includes(status.phase);
  const files = Array.isArray(status.backups?.files) ? status.backups.files : [];
  const open = (dialog) => dispatch({ type: 'open', dialog });
  const close = () => dispatch({ type: 'close' });

  const reachOperation = (on) => {
    dispatch({ type: 'reachStart' });
    host
      .setLocalReach(on)
      .then(
        (result) => mounted.current && dispatch({ type: 'reachAnswer', result }),
        (error) => fail(error),
      )
      .finally(() => mounted.current && dispatch({ type: 'reachEnd' }));
  };

  // The stop dialogs stay open on a refusal and say it inside them; a toast
  // would be drawn under their backdrop. Once the card is gone, a toast says it.
  const stop = (forget, minutes) => {
    dispatch({ type: 'alert', text: null });
    busy.run('stop', () =>
      host.stopLocalServer(forget, minutes).then(close, (error) => {
        if (mounted.current) dispatch({ type: 'alert', text: failText(error) });
        else fail(error);
      }),
    );
  };

  const restore = () => {
    const file = state.restoreFile ?? files[0]?.path;
    const chosen = files.find((f) => f.path === file);
    busy.run(Work.restore, () =>
      host.restoreLocalServer(file).then(
        () => {
          close();
          // The data from before is kept beside the home, in the data folder.
          toast(
            `${t('desktop.server.restored', { time: timeOfDay(chosen?.at, language) })} · ${t('desktop.server.restoredKept', { path: displayPath(status.dir) })}`,
            'check',
            {
              label: host.platform === 'mac' ? t('desktop.server.reveal') : t('desktop.server.revealFiles'),
              run: () => host.revealFolder(status.dir).catch(() => {}),
            },
          );
        },
        (error) => {
          close();
          if (error === RESTORE_DECLINED) return;
          const refused = sayRefusal(t, error, language);
          if (refused) return toast(refused, 'alert');
          toast(t(error === 'start' ? 'desktop.server.restoreFailed' : 'desktop.server.restoreUnreadable'), 'alert');
        },
      ),
    );
  };

  return (
    <div class="local">
      <HomeCard
        status={status}
        current={current}
        address={address}
        busy={busy}
        reach={state.reach}
        tailscale={tailscale}
        onReach={(on) => (on ? reachOperation(true) : open('reachOff'))}
        onUsage={(on) => busy.run('usage', () => host.setLocalUsage(on).catch(fail))}
      />
      <BackupsCard
        status={status}
        files={files}
        live={live}
        busy={busy}
        fail={fail}
        onRestore={() => dispatch({ type: 'openRestore', file: files[0]?.path })}
      />
      <ControlRow status={status} live={live} busy={busy} fail={fail} onOpen={open} />
      <KeepRunning awake={!!status.awake} />
      <LocalDialogs
        open={state.dialog}
        alert={state.alert}
        status={status}
        files={files}
        busy={busy}
        restoreFile={state.restoreFile}
        onClose={close}
        onStop={stop}
        onReachOff={() => {
          close();
          reachOperation(false);
        }}
        onPick={(file) => dispatch({ type: 'pickRestore', file })}
        onRestore={restore}
      />
    </div>
  );
}
