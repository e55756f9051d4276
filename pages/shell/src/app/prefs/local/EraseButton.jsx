// The erase link of the local home and its confirmation. The erase runs
// under the window's busy guard.
import { useState } from 'preact/hooks';

import { displayPath, nonBreakingHyphens, Phase, refusalOf, sayRefusal, Work } from '../../../platform/index.js';
import { useHost, useT, useTexts, useToast } from '../../context.js';
import { useMounted } from '../../hooks.js';
import { AlertLine, Button, ConfirmActions, Dialog, LinkButton } from '../../ui.jsx';

function eraseFailure(t, error, dir, language) {
  // Held says that nothing was erased, in words of its own.
  if (refusalOf(error)?.kind === 'held') return t('desktop.server.eraseHeld');
  const refused = sayRefusal(t, error, language);
  if (refused) return refused;
  if (error === 'move') return t('desktop.server.eraseMoveFailed', { path: displayPath(dir) });
  if (error === 'unfinished') return t('desktop.server.eraseUnfinished', { path: displayPath(dir) });
  return t('desktop.common.error');
}

export function EraseButton({ status, busy }) {
  const t = useT();
  const { language } = useTexts();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const [open, setOpen] = useState(false);
  const [alert, setAlert] = useState(null);
  const erasing = busy.running === Work.erase;
  const disabled =
    !!busy.running || !status.eraseTo || [Phase.starting, Phase.updating, Phase.restarting].includes(status.phase);
  const erase = () => {
    setAlert(null);
    busy.run(Work.erase, () =>
      host.eraseLocalServer().then(
        (path) => {
          toast(t('desktop.server.erased', { path: displayPath(path) }), 'check');
          if (mounted.current) setOpen(false);
        },
        (error) => {
          if (mounted.current) setAlert(eraseFailure(t, error, status.dir, language));
        },
      ),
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
            <Button kind="danger" busy={erasing} disabled={!!busy.running} onClick={erase}>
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
