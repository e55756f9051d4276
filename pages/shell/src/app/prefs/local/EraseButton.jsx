// The erase link of the local home and its confirmation.
import { useState } from 'preact/hooks';

import { displayPath, nonBreakingHyphens, Phase } from '../../../platform/index.js';
import { useHost, useT, useToast } from '../../context.js';
import { useMounted } from '../../hooks.js';
import { AlertLine, Button, ConfirmActions, Dialog, LinkButton } from '../../ui.jsx';

export function EraseButton({ status, busy }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const [open, setOpen] = useState(false);
  const [erasing, setErasing] = useState(false);
  const [alert, setAlert] = useState(null);
  const disabled =
    !!busy.running || !status.eraseTo || [Phase.starting, Phase.updating, Phase.restarting].includes(status.phase);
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
