// What the welcome window's screens share: the way back, the problem line of
// an address, and what a checked address leads to.
import { isLoopbackOrigin, isTailnetOrigin, sameHostAndPort, writeSetting } from '../../platform/index.js';
import { useHost, useT } from '../context.js';
import { AlertLine, Icon, LinkButton } from '../ui.jsx';

export function problemCode(server, problem) {
  if (problem !== 'unreachable') return problem;
  if (isLoopbackOrigin(server)) return 'unreachable-here';
  if (isTailnetOrigin(server)) return 'unreachable-tailnet';
  return 'unreachable';
}

// What a failed normalisation is called: plain http to another host, or an
// address that is none.
export function refusedAddress(text) {
  try {
    const url = new URL(text.trim());
    if (url.protocol === 'http:' && url.host) return { code: 'http', host: url.host };
  } catch {}
  return { code: 'invalid', host: null };
}

export function BackLink({ onClick }) {
  const t = useT();
  return (
    <button type="button" class="back-link" onClick={onClick}>
      <Icon name="back" />
      {t('desktop.place.title')}
    </button>
  );
}

export const PROBLEM_KEYS = {
  invalid: 'desktop.connect.invalid',
  http: 'desktop.connect.httpRefused',
  'no-owner': 'desktop.connect.noOwner',
  unreachable: 'desktop.connect.unreachable',
  'unreachable-here': 'desktop.connect.unreachableHere',
  'unreachable-tailnet': 'desktop.connect.unreachableTailnet',
  certificate: 'desktop.connect.certificate',
  'not-quillmar': 'desktop.connect.notQuillmar',
  'server-too-old': 'desktop.connect.serverTooOld',
  'app-too-old': 'desktop.connect.appTooOld',
};

// A problem line; `host` is the name put in the text.
export function ProblemLine({ code, host: name }) {
  const t = useT();
  const host = useHost();
  return (
    <div class="problem">
      <AlertLine>{t(PROBLEM_KEYS[code] ?? PROBLEM_KEYS.unreachable, { host: name ?? '' })}</AlertLine>
      {code === 'app-too-old' && (
        <LinkButton
          onClick={() => {
            writeSetting('prefsTab', 'updates');
            host.showWindow('prefs').catch(() => {});
          }}
        >
          {t('desktop.connect.checkUpdates')}
        </LinkButton>
      )}
      {code === 'unreachable-tailnet' && host.platform !== 'windows' && (
        <LinkButton onClick={() => host.openTailscale('app').catch(() => {})}>{t('desktop.here.openTailscale')}</LinkButton>
      )}
    </div>
  );
}

// Decides what a checked address leads to, as the connect screen does; the
// local screen's "use it" goes the same way.
export function useDecide({ own, useServer, confirmServer }) {
  return (typed, result) => {
    if (result.ok && result.instance.ownerClaim) return { code: 'no-owner', server: result.server };
    if (result.ok) {
      if (own.includes(typed) || own.includes(result.server) || sameHostAndPort(typed, result.server)) useServer(result.server);
      else confirmServer(result.server);
      return null;
    }
    return { code: problemCode(result.server, result.problem), server: result.server };
  };
}
