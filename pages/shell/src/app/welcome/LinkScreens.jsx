// A link being looked at: a connect link's server, or a pair link's home.
import { useEffect, useState } from 'preact/hooks';

import { isLoopbackOrigin, isTailnetOrigin, serverName } from '../../platform/index.js';
import { useHost, useT } from '../context.js';
import { useMounted } from '../hooks.js';
import { AlertLine, Button, Spinner } from '../ui.jsx';
import { BackLink, ProblemLine } from './common.jsx';

export function LinkScreen({ link, own, back, useServer, onRetry, onCancel }) {
  const t = useT();
  const view = link?.view ?? { kind: 'notALink' };
  const server = view.server;
  const isOwn = server && (own.includes(server) || isLoopbackOrigin(server));
  const tailnet = server && !isOwn && isTailnetOrigin(server);
  const name = server ? (isOwn ? t('desktop.link.thisServer') : serverName(server)) : '';
  const leaveName = view.leave ? (own.includes(view.leave) ? t('desktop.link.thisServer') : serverName(view.leave)) : null;
  return (
    <section class="link-sheet">
      <BackLink onClick={onCancel} />
      {server && (
        <div class="sheet-head">
          <h1>{name}</h1>
          {tailnet && <span class="chip">{t('desktop.link.chipTailnet')}</span>}
        </div>
      )}
      {tailnet && <p class="muted">{t('desktop.link.tailnetHelp')}</p>}
      {view.kind === 'notALink' && (
        <>
          <AlertLine>{t('desktop.link.notALink')}</AlertLine>
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.close')}</Button>
          </div>
        </>
      )}
      {(view.kind === 'checking' || view.kind === 'front') && (
        <>
          <p class="muted">
            <Spinner /> {t('desktop.link.checking')}
          </p>
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" disabled>
              {t('desktop.link.connect')}
            </Button>
          </div>
        </>
      )}
      {view.kind === 'problem' && (
        <>
          <ProblemLine code={view.problem} host={serverName(server)} />
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={onRetry}>
              {t('desktop.common.retry')}
            </Button>
          </div>
        </>
      )}
      {view.kind === 'ask' && (
        <>
          <p class="question">{t(`desktop.link.${view.question}`)}</p>
          {view.question === 'questionClaim' && <p class="muted">{t('desktop.link.claimLead')}</p>}
          {leaveName && <p class="muted">{t('desktop.link.leave', { current: leaveName })}</p>}
          <div class="actions">
            <Button onClick={onCancel}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={() => useServer(server, view.page ?? null)}>
              {view.button === 'continue' ? t('desktop.link.continue') : t('desktop.link.open')}
            </Button>
          </div>
        </>
      )}
    </section>
  );
}

export function PairScreen({ pair, onClose }) {
  const t = useT();
  const host = useHost();
  const mounted = useMounted();
  const [state, setState] = useState({ kind: 'waiting' });
  const ask = () => {
    if (!pair) return;
    setState({ kind: 'waiting' });
    host.pairLinkInfo(pair.server, pair.code).then(
      (info) => mounted.current && setState({ kind: 'info', info }),
      (error) => mounted.current && setState({ kind: error === 'link_expired' ? 'expired' : 'unreachable' }),
    );
  };
  useEffect(ask, [pair?.seq]);
  const name = pair ? serverName(pair.server) : '';
  return (
    <section class="pair">
      <BackLink onClick={onClose} />
      <h1>{name}</h1>
      {state.kind === 'waiting' && (
        <>
          <p class="muted">
            <Spinner /> {t('desktop.link.checking')}
          </p>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.cancel')}</Button>
          </div>
        </>
      )}
      {state.kind === 'expired' && (
        <>
          <AlertLine>{t('desktop.pair.expired')}</AlertLine>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.close')}</Button>
            <Button kind="primary" onClick={() => host.openExternal(`${pair.server}/?open=devices`).catch(() => {})}>
              {t('desktop.pair.openDevices')}
            </Button>
          </div>
        </>
      )}
      {state.kind === 'unreachable' && (
        <>
          <AlertLine>{t('desktop.prefs.thisMac.unreachable')}</AlertLine>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.cancel')}</Button>
            <Button kind="primary" onClick={ask}>
              {t('desktop.common.retry')}
            </Button>
          </div>
        </>
      )}
      {state.kind === 'info' && (
        <>
          <p class="question">{t('desktop.pair.linkTitle', { org: String(state.info?.org ?? name) })}</p>
          <p class="muted">{t('desktop.pair.linkBody')}</p>
          <div class="actions">
            <Button onClick={onClose}>{t('desktop.common.close')}</Button>
          </div>
        </>
      )}
    </section>
  );
}
