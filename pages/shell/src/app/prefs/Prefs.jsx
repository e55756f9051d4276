// The preferences window: general settings, servers and updates.
import { useEffect, useRef, useState } from 'preact/hooks';

import {
  CLOUD_SERVER,
  LANGUAGES,
  browserLanguage,
  isLanguage,
  readSetting,
  serverKind,
  serverName,
  writeSetting,
} from '../../platform/index.js';
import { useHost, useRunners, useT, useTexts, useToast } from '../context.js';
import { useAppInfo, useBusy, useLatest, useLocalStatus, useMounted, useShown } from '../hooks.js';
import { AboutHint, AlertLine, Button, ConfirmActions, Dialog, Icon, Spinner, Switch } from '../ui.jsx';
import { LocalCards } from './LocalCard.jsx';

const TABS = ['general', 'servers', 'updates'];
const RUNNER_TABS = ['folders', 'tools', 'activity', 'advanced'];

// The one-shot tab request: read, then cleared.
function takeTab() {
  const stored = readSetting('prefsTab', null);
  writeSetting('prefsTab', null);
  if (TABS.includes(stored)) return stored;
  if (RUNNER_TABS.includes(stored)) return 'general';
  return null;
}

export function PrefsWindow() {
  const host = useHost();
  const t = useT();
  const mounted = useMounted();
  const { runners } = useRunners();
  const status = useLocalStatus();
  const info = useAppInfo();
  // The window's, not a tab's: work on the local home outlasts a tab switch,
  // and work begun elsewhere shows from the status.
  const busy = useBusy(status.work);
  const [tab, setTab] = useState(() => takeTab() ?? 'general');
  const [current, setCurrent] = useState(null);
  const [shownCount, setShownCount] = useState(0);

  const askCurrent = () =>
    host.servers().then(
      (list) => mounted.current && list && setCurrent(typeof list.current === 'string' ? list.current : null),
      () => {},
    );
  useEffect(() => {
    askCurrent();
  }, [status.publicUrl, status.run]);
  useShown('prefs', () => {
    const requested = takeTab();
    if (requested) setTab(requested);
    askCurrent();
    setShownCount((n) => n + 1);
  });

  // The tray icon follows the stored choice, else whether anything runs.
  const menuBar = readSetting('menuBar', null);
  const tray = typeof menuBar === 'boolean' ? menuBar : runners.length > 0 || !!status.run;
  useEffect(() => {
    host.setTrayVisible(tray).catch(() => {});
  }, [tray]);

  const headerSub = current === CLOUD_SERVER ? t('desktop.servers.cloudSub') : current ? serverName(current) : null;
  const tabs = [
    ['general', 'settings', 'desktop.prefs.nav.general'],
    ['servers', 'globe', 'desktop.prefs.nav.servers'],
    ['updates', 'download', 'desktop.prefs.nav.updates'],
  ];
  return (
    <div class="prefs">
      <nav class="sidebar" aria-label={t('desktop.prefs.nav.label')}>
        <div class="prefs-header">
          <img src="./favicon.svg" alt="" width="22" height="22" />
          <span>
            <strong>Quillmar</strong>
            {headerSub && <span class="muted header-sub">{headerSub}</span>}
          </span>
        </div>
        {tabs.map(([name, icon, key]) => (
          <button
            type="button"
            key={name}
            class={`tab${tab === name ? ' active' : ''}`}
            data-tab={name}
            aria-current={tab === name ? 'page' : undefined}
            onClick={() => setTab(name)}
          >
            <Icon name={icon} />
            {t(key)}
            {name === 'servers' && busy.running && <Spinner />}
          </button>
        ))}
      </nav>
      <main class="tab-body" key={tab}>
        {tab === 'general' && <GeneralTab status={status} />}
        {tab === 'servers' && <ServersTab status={status} current={current} shownCount={shownCount} busy={busy} />}
        {tab === 'updates' && <UpdatesTab status={status} info={info} />}
      </main>
    </div>
  );
}

function GeneralTab({ status }) {
  const t = useT();
  const texts = useTexts();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const stored = readSetting('locale', undefined);
  const [language, setLanguage] = useState(isLanguage(stored) ? stored : browserLanguage());
  const [launch, setLaunch] = useState(null);
  const [notifySite, setNotifySite] = useState(() => readSetting('notifySite', true) !== false);

  useEffect(() => {
    host.autostart().then(
      (on) => mounted.current && setLaunch(on === true),
      () => mounted.current && setLaunch(false),
    );
  }, [host]);

  return (
    <section>
      <h1>{t('desktop.prefs.general.title')}</h1>
      <h2>{t('desktop.prefs.general.behavior')}</h2>
      <div class="card">
        <div class="row">
          <div class="row-main">
            <label class="row-title" for="language">
              {t('shell.language')}
            </label>
            <select
              id="language"
              value={language}
              onChange={(e) => {
                const code = e.currentTarget.value;
                setLanguage(code);
                writeSetting('locale', code);
                texts.change(code);
              }}
            >
              {LANGUAGES.map(([code, label]) => (
                <option value={code} key={code}>
                  {label}
                </option>
              ))}
            </select>
          </div>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.prefs.general.launchTitle')}
              {status.run && (
                <AboutHint label={t('desktop.prefs.general.launchTitle')}>{t('desktop.prefs.general.launchWork')}</AboutHint>
              )}
            </span>
            <Switch
              label={t('desktop.prefs.general.launchTitle')}
              checked={launch === true}
              disabled={launch === null}
              onChange={(on) => {
                const before = launch;
                setLaunch(on);
                host.setAutostart(on).catch(() => {
                  if (!mounted.current) return;
                  setLaunch(before);
                  toast(t('desktop.common.error'), 'alert');
                });
              }}
            />
          </div>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.prefs.general.notifySiteTitle')}
              <AboutHint label={t('desktop.prefs.general.notifySiteTitle')}>{t('desktop.prefs.general.notifySiteDesc')}</AboutHint>
            </span>
            <Switch
              label={t('desktop.prefs.general.notifySiteTitle')}
              checked={notifySite}
              onChange={(on) => {
                setNotifySite(on);
                writeSetting('notifySite', on);
                host.setSiteNotify(on).catch(() => {});
              }}
            />
          </div>
        </div>
      </div>
    </section>
  );
}

const KIND_TEXT = {
  cloud: 'desktop.servers.cloudSub',
  tailnet: 'desktop.servers.ownTailnet',
  here: 'desktop.servers.ownHere',
  own: 'desktop.servers.ownSub',
};
const KIND_ICON = { cloud: 'cloud', here: 'computer', own: 'globe', tailnet: 'tailscale' };

function ServersTab({ status, current, shownCount, busy }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const mounted = useMounted();
  const [servers, setServers] = useState([]);
  const [, setWorkspaces] = useState([]);
  const [currentHere, setCurrentHere] = useState(current);
  const [removing, setRemoving] = useState(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  // A failed removal is said inside its dialog, which stays open.
  const [removeAlert, setRemoveAlert] = useState(null);
  const [menu, setMenu] = useState(null);

  const refresh = () => {
    host.servers().then(
      (list) => {
        if (!mounted.current || !list) return;
        if (Array.isArray(list.servers)) setServers(list.servers.filter((s) => typeof s === 'string'));
        setCurrentHere(typeof list.current === 'string' ? list.current : null);
      },
      () => {},
    );
    host.workspaces().then(
      (w) => mounted.current && Array.isArray(w) && setWorkspaces(w),
      () => {},
    );
  };
  useEffect(refresh, [status.publicUrl, status.run, shownCount]);
  useEffect(() => setCurrentHere(current), [current]);

  const localAddresses = status.run ? [status.url, status.publicUrl].filter(Boolean) : [];
  const others = servers.filter((s) => !localAddresses.includes(s));
  const running = !!status.run;
  const remove = () => {
    const server = removing;
    setRemoveBusy(true);
    setRemoveAlert(null);
    host.removeServer(server).then(
      () => {
        if (!mounted.current) return;
        toast(t('desktop.servers.removed', { host: serverName(server) }), 'check');
        setRemoveBusy(false);
        setRemoving(null);
        refresh();
      },
      () => {
        if (!mounted.current) return;
        setRemoveBusy(false);
        setRemoveAlert(t('desktop.common.error'));
      },
    );
  };

  return (
    <section>
      <h1>{t('desktop.servers.title')}</h1>
      <p class="lead">{t('desktop.servers.lead')}</p>
      <LocalCards status={status} current={currentHere} busy={busy} />
      {others.length > 0 && (
        <>
          {running && <h2>{t('desktop.servers.title')}</h2>}
          <div class="card server-list">
            {others.map((server) => {
              const kind = serverKind(server);
              const name = serverName(server);
              return (
                <div class="row server-row" key={server} data-server={server}>
                  <div class="row-main">
                    <Icon name={KIND_ICON[kind]} />
                    <span class="server-text">
                      <strong>{name}</strong>
                      <span class="muted">{t(KIND_TEXT[kind])}</span>
                    </span>
                    {server === currentHere ? (
                      <span class="chip">
                        <Icon name="check" />
                        {t('desktop.servers.openNow')}
                      </span>
                    ) : (
                      <Button
                        onClick={() =>
                          host.chooseServer(server, null).then(refresh, () => toast(t('desktop.common.error'), 'alert'))
                        }
                      >
                        {t('desktop.servers.open')}
                      </Button>
                    )}
                    <span class="menu">
                      <button
                        type="button"
                        class="icon-button"
                        aria-label={t('desktop.servers.more', { host: name })}
                        aria-expanded={menu === server ? 'true' : 'false'}
                        onClick={() => setMenu(menu === server ? null : server)}
                      >
                        <Icon name="more" />
                      </button>
                      {menu === server && (
                        <span class="menu-items" role="menu">
                          <button
                            type="button"
                            role="menuitem"
                            class="danger"
                            onClick={() => {
                              setMenu(null);
                              setRemoveAlert(null);
                              setRemoving(server);
                            }}
                          >
                            {t('desktop.servers.removeFromApp')}
                          </button>
                        </span>
                      )}
                    </span>
                  </div>
                </div>
              );
            })}
          </div>
        </>
      )}
      <Button onClick={() => host.addWorkspace().catch(() => {})}>{t('desktop.servers.add')}</Button>
      <Dialog
        open={!!removing}
        width={440}
        locked={removeBusy}
        title={removing ? t('desktop.servers.removeTitle', { host: serverName(removing) }) : ''}
        onClose={() => setRemoving(null)}
        actions={
          <ConfirmActions working={removeBusy} onCancel={() => setRemoving(null)}>
            <Button kind="danger" busy={removeBusy} disabled={removeBusy} onClick={remove}>
              {t('desktop.servers.remove')}
            </Button>
          </ConfirmActions>
        }
      >
        <p>{t('desktop.servers.removeBody')}</p>
        {removeAlert && <AlertLine>{removeAlert}</AlertLine>}
      </Dialog>
    </section>
  );
}

function UpdatesTab({ status, info }) {
  const t = useT();
  const toast = useToast();
  const stored = readSetting('autoUpdate', null);
  const [auto, setAuto] = useState(stored);
  const autoShown = typeof auto === 'boolean' ? auto : !!status.run;
  const graphics = info?.graphics;
  return (
    <section>
      <h1>{t('desktop.prefs.updates.title')}</h1>
      <div class="card version-card">
        <div class="version-line">
          <span class="version-digits">{info?.version ?? '…'}</span>
          <span class="chip">
            <Icon name="check" />
            {t('desktop.prefs.updates.upToDate')}
          </span>
          {status.run && (
            <AboutHint label={t('desktop.prefs.updates.title')}>{t('desktop.server.updatesWithApp')}</AboutHint>
          )}
        </div>
        <p class="muted">{t('desktop.prefs.updates.neverChecked')}</p>
        <Button onClick={() => toast(t('desktop.prefs.updates.checkFailed'), 'alert')}>{t('desktop.prefs.updates.checkNow')}</Button>
      </div>
      <div class="card">
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.prefs.updates.autoInstall')}
              <AboutHint label={t('desktop.prefs.updates.autoInstall')}>{t('desktop.prefs.updates.autoInstallDesc')}</AboutHint>
            </span>
            <Switch
              label={t('desktop.prefs.updates.autoInstall')}
              checked={autoShown}
              onChange={(on) => {
                setAuto(on);
                writeSetting('autoUpdate', on);
              }}
            />
          </div>
        </div>
        {graphics && (
          <div class="row">
            <div class="row-main">
              <span class="row-title">{t('desktop.prefs.updates.systemDetails')}</span>
              <code>{String(graphics)}</code>
              <Button onClick={() => navigator.clipboard.writeText(String(graphics)).catch(() => {})}>
                {t('desktop.common.copy')}
              </Button>
            </div>
          </div>
        )}
      </div>
      <h2>{t('settings.section.about')}</h2>
      <p>{t('settings.about.basedOn')}</p>
      <p />
    </section>
  );
}
