// The confirmations of the running local home: stop, stop running here,
// turning reach off, and restoring a backup. `open` names the one shown;
// `alert`, a refusal the stop dialogs show while they stay open.
import { Work, displayPath, timeOfDay } from '../../../platform/index.js';
import { useT, useTexts } from '../../context.js';
import { startStopWait } from '../../hooks.js';
import { AlertLine, Button, ConfirmActions, Dialog } from '../../ui.jsx';

export function LocalDialogs({ open, alert, status, files, busy, restoreFile, onClose, onStop, onReachOff, onPick, onRestore }) {
  const t = useT();
  const { language } = useTexts();
  return (
    <>
      <Dialog
        open={open === 'stop'}
        title={t('desktop.server.stopTitle')}
        locked={busy.running === 'stop'}
        onClose={onClose}
        actions={
          <ConfirmActions working={busy.running === 'stop'} onCancel={onClose}>
            <Button disabled={startStopWait(busy)} onClick={() => onStop(false, 60)}>
              {t('desktop.server.stopFor1h')}
            </Button>
            <Button kind="danger" disabled={startStopWait(busy)} onClick={() => onStop(false, null)}>
              {t('desktop.server.stopUntilStart')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.stopBody')}</p>
        {alert && <AlertLine>{alert}</AlertLine>}
      </Dialog>
      <Dialog
        open={open === 'stopHere'}
        title={t('desktop.server.stopHereTitle')}
        locked={busy.running === 'stop'}
        onClose={onClose}
        actions={
          <ConfirmActions working={busy.running === 'stop'} onCancel={onClose}>
            <Button kind="danger" busy={busy.running === 'stop'} disabled={startStopWait(busy)} onClick={() => onStop(true, null)}>
              {t('desktop.server.stopHereConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.stopHereBody', { path: displayPath(status.dir) })}</p>
        {alert && <AlertLine>{alert}</AlertLine>}
      </Dialog>
      <Dialog
        open={open === 'reachOff'}
        title={t('desktop.server.reachOffTitle')}
        onClose={onClose}
        actions={
          <ConfirmActions onCancel={onClose}>
            <Button kind="danger" onClick={onReachOff}>
              {t('desktop.server.reachOffConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{`${t('desktop.server.reachOffBody')} ${t('desktop.server.reachRestart')}`}</p>
      </Dialog>
      <Dialog
        open={open === 'restore'}
        title={t('desktop.server.restoreTitle')}
        locked={busy.running === Work.restore}
        onClose={onClose}
        actions={
          <ConfirmActions working={busy.running === Work.restore} onCancel={onClose}>
            <Button kind="danger" busy={busy.running === Work.restore} disabled={!!busy.running} onClick={onRestore}>
              {t('desktop.server.restoreConfirm')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.server.restoreBody')}</p>
        <label class="field">
          <span>{t('desktop.server.restoreWhich')}</span>
          <select value={restoreFile ?? ''} onChange={(e) => onPick(e.currentTarget.value)}>
            {files.map((f) => (
              <option value={f.path} key={f.path}>
                {t('desktop.server.backupOf', { time: timeOfDay(f.at, language) })}
              </option>
            ))}
          </select>
        </label>
      </Dialog>
    </>
  );
}
