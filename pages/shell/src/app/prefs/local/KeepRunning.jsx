// The keep-running list: what keeps the local home reachable after a restart.
import { useEffect, useState } from 'preact/hooks';

import { useHost, useT, useToast } from '../../context.js';
import { useMounted, useShown } from '../../hooks.js';
import { Button, Icon } from '../../ui.jsx';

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
