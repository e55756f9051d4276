// Start-up of a shell window: host, language, theme, runner store, root.
import './styles/fonts.css';
import './styles/main.css';

import { render } from 'preact';

import {
  LOCALE_KEY,
  checkServer,
  chooseLanguage,
  createDetachedHost,
  createHost,
  createTexts,
  readSetting,
} from './platform/index.js';
import { Root } from './app/Root.jsx';
import { createRunnerStore } from './app/runners.js';

const bridge = window.__desktopBridge;
const host = bridge
  ? createHost(bridge)
  : createDetachedHost(new URLSearchParams(location.search).get('window') ?? 'welcome');
host.checkServer = (server) => checkServer(server);

const storedLanguage = () => readSetting('locale', undefined);
const texts = createTexts();
document.documentElement.lang = await texts.init(chooseLanguage(storedLanguage()));
texts.subscribe((code) => {
  document.documentElement.lang = code;
});
// Another window changed the language.
window.addEventListener('storage', (event) => {
  if (event.key === LOCALE_KEY) texts.change(chooseLanguage(storedLanguage()));
});

const dark = window.matchMedia('(prefers-color-scheme: dark)');
const applyTheme = () => {
  const root = document.documentElement;
  root.setAttribute('data-theme-switching', '');
  root.dataset.theme = dark.matches ? 'dark' : 'light';
  requestAnimationFrame(() => requestAnimationFrame(() => root.removeAttribute('data-theme-switching')));
};
applyTheme();
dark.addEventListener('change', applyTheme);

const runners = createRunnerStore(host);
runners.start();

render(<Root host={host} texts={texts} runners={runners} />, document.getElementById('root'));
