// The connect screen: an address typed or picked from the homes found nearby.
import { useEffect, useReducer, useRef } from 'preact/hooks';

import { buildConnectLink, normalizeServer, serverName } from '../../platform/index.js';
import { useHost, useT } from '../context.js';
import { race, useMounted, useTailscale } from '../hooks.js';
import { Button, Icon, LinkButton, Spinner } from '../ui.jsx';
import { BackLink, PROBLEM_KEYS, ProblemLine, refusedAddress, useDecide } from './common.jsx';
import { CONNECT_START, connectReducer, foundRows } from './connect-flow.js';

export const DISCOVER_MS = 4000;
export const FOUND_CHECK_MS = 6000;

function AddressForm({ address, problem, checking, inputRef, onType, onSubmit }) {
  const t = useT();
  return (
    <>
      <form
        class="address-form"
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit(address);
        }}
      >
        <label for="address">{t('desktop.connect.label')}</label>
        <div class="field-row">
          <input
            id="address"
            ref={inputRef}
            type="text"
            value={address}
            placeholder={t('desktop.connect.placeholder')}
            autocapitalize="off"
            autocorrect="off"
            autocomplete="off"
            spellcheck={false}
            aria-invalid={problem ? 'true' : undefined}
            onInput={(e) => onType(e.currentTarget.value)}
          />
          <Button kind="primary" type="submit" busy={checking} disabled={!address.trim() || checking}>
            {checking ? t('desktop.connect.checking') : t('desktop.connect.go')}
          </Button>
        </div>
      </form>
      {problem ? <ProblemLine code={problem.code} host={problem.host} /> : <p class="hint muted">{t('desktop.connect.addressHint')}</p>}
    </>
  );
}

function FoundRow({ row, own, hereRows, checking, onUse }) {
  const t = useT();
  const isOwn = own.includes(row.server);
  const name = row.where === 'here' || isOwn ? t('desktop.link.chipHere') : serverName(row.server);
  const line = row.problem
    ? t(PROBLEM_KEYS[row.problem], { host: isOwn ? t('desktop.link.thisServer') : serverName(row.server) })
    : row.where === 'tailnet'
      ? t('desktop.connect.foundTailnet')
      : hereRows > 1
        ? `${t('desktop.connect.foundHere')} · ${serverName(row.server)}`
        : t('desktop.connect.foundHere');
  return (
    <li class="found-row" data-server={row.server}>
      <Icon name={row.where === 'tailnet' ? 'tailscale' : 'computer'} />
      <span class="found-text">
        <strong>{name}</strong>
        <span class={row.problem ? 'alert-text' : 'muted'}>{line}</span>
      </span>
      {!row.problem && (
        <Button disabled={checking} onClick={() => onUse(row.server)}>
          {t('desktop.connect.use')}
        </Button>
      )}
    </li>
  );
}

function FoundList({ found, looking, own, checking, onUse, onLook }) {
  const t = useT();
  const hereRows = found.filter((f) => f.where === 'here').length;
  return (
    <div class="found">
      {found.length > 0 && <h2>{t('desktop.connect.found')}</h2>}
      <ul>
        {found.map((row) => (
          <FoundRow key={row.server} row={row} own={own} hereRows={hereRows} checking={checking} onUse={onUse} />
        ))}
      </ul>
      {looking ? (
        <p class="muted looking">
          <Spinner /> {t('desktop.connect.looking')}
        </p>
      ) : (
        found.length === 0 && (
          <p class="muted">
            {t('desktop.connect.noneFound')} <LinkButton onClick={onLook}>{t('desktop.connect.lookAgain')}</LinkButton>
          </p>
        )
      )}
      {!looking && found.length > 0 && <LinkButton onClick={onLook}>{t('desktop.connect.lookAgain')}</LinkButton>}
    </div>
  );
}

export function ConnectScreen({ back, push, own, status, useServer, confirmServer, handleLink, address, setAddress }) {
  const t = useT();
  const host = useHost();
  const mounted = useMounted();
  const tailscale = useTailscale();
  const [state, dispatch] = useReducer(connectReducer, CONNECT_START);
  const { checking, problem, found, looking } = state;
  const lookSeq = useRef(0);
  const input = useRef(null);
  const decide = useDecide({ own, useServer, confirmServer });

  const submit = async (text) => {
    const trimmed = text.trim();
    if (!trimmed || checking) return;
    const server = normalizeServer(trimmed, 'loopback');
    if (!server) {
      dispatch({ type: 'problem', problem: refusedAddress(trimmed) });
      return;
    }
    dispatch({ type: 'checking' });
    const result = await host.checkServer(server);
    if (!mounted.current) return;
    dispatch({ type: 'checked' });
    const p = decide(server, result);
    // The local home still waiting for its owner carries the claim that makes one.
    if (p?.code === 'no-owner' && status?.claim && own.includes(p.server)) {
      handleLink(buildConnectLink({ server: p.server, claim: status.claim }));
      return;
    }
    dispatch({ type: 'problem', problem: p ? { code: p.code, host: serverName(p.server) } : null });
  };

  const look = async () => {
    const seq = ++lookSeq.current;
    dispatch({ type: 'look' });
    const list = await race(host.discover(), DISCOVER_MS, null);
    if (seq !== lookSeq.current || !mounted.current) return;
    const servers = Array.isArray(list) ? list.filter((d) => d && typeof d.server === 'string') : [];
    if (!servers.length) {
      dispatch({ type: 'looked' });
      return;
    }
    const answers = new Map();
    let open = true;
    const checks = servers.map((d) =>
      host.checkServer(d.server).then((r) => {
        if (!open || seq !== lookSeq.current || !mounted.current) return;
        answers.set(d.server, r);
        dispatch({ type: 'found', rows: foundRows(servers, answers) });
      }),
    );
    await race(Promise.all(checks), FOUND_CHECK_MS, null);
    open = false;
    if (seq === lookSeq.current && mounted.current) dispatch({ type: 'looked' });
  };

  useEffect(() => {
    input.current?.focus();
    look();
    return () => {
      lookSeq.current++;
    };
  }, []);

  return (
    <section class="connect">
      <BackLink onClick={back} />
      <h1>{t('desktop.connect.title')}</h1>
      <p class="lead">{t('desktop.connect.lead')}</p>
      <AddressForm
        address={address}
        problem={problem}
        checking={checking}
        inputRef={input}
        onType={(value) => {
          setAddress(value);
          dispatch({ type: 'typed' });
        }}
        onSubmit={submit}
      />
      <FoundList
        found={found}
        looking={looking}
        own={own}
        checking={checking}
        onUse={(server) => {
          setAddress(server);
          submit(server);
        }}
        onLook={look}
      />
      {tailscale?.state === 'off' && (
        <p class="muted tailnet-off">
          {t('desktop.connect.tailnetOff')}{' '}
          {host.platform !== 'windows' && tailscale.app && (
            <LinkButton onClick={() => host.openTailscale('app').catch(() => {})}>{t('desktop.here.openTailscale')}</LinkButton>
          )}
        </p>
      )}
      <p class="footer muted">
        {t('desktop.connect.noneYet')} <LinkButton onClick={() => push('install')}>{t('desktop.place.goBox')}</LinkButton>
      </p>
    </section>
  );
}
