// The text instance: general bundles loaded on demand, window texts carried
// here for all fourteen languages, English behind every missing key.
import { isLanguage } from './language.js';
import de from './texts/de.js';
import en from './texts/en.js';
import es from './texts/es.js';
import fr from './texts/fr.js';
import id from './texts/id.js';
import it from './texts/it.js';
import ja from './texts/ja.js';
import ko from './texts/ko.js';
import nl from './texts/nl.js';
import pl from './texts/pl.js';
import ptBR from './texts/pt-BR.js';
import ru from './texts/ru.js';
import tr from './texts/tr.js';
import zhHans from './texts/zh-Hans.js';

export const WINDOW_TEXTS = { en, 'pt-BR': ptBR, es, fr, de, it, nl, ja, ko, 'zh-Hans': zhHans, id, tr, pl, ru };

const loaders = {
  en: () => import('../locales/en.js'),
  'pt-BR': () => import('../locales/pt-BR.js'),
  es: () => import('../locales/es.js'),
  fr: () => import('../locales/fr.js'),
  de: () => import('../locales/de.js'),
  it: () => import('../locales/it.js'),
  nl: () => import('../locales/nl.js'),
  ja: () => import('../locales/ja.js'),
  ko: () => import('../locales/ko.js'),
  'zh-Hans': () => import('../locales/zh-Hans.js'),
  id: () => import('../locales/id.js'),
  tr: () => import('../locales/tr.js'),
  pl: () => import('../locales/pl.js'),
  ru: () => import('../locales/ru.js'),
};

function flatten(tree, prefix = '', out = new Map()) {
  for (const [key, value] of Object.entries(tree ?? {})) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === 'object') flatten(value, name, out);
    else if (typeof value === 'string') out.set(name, value);
  }
  return out;
}

const MANY = new Set(['es', 'fr', 'it', 'pt-BR']);

// One language's resources: its general bundle with its own `desktop`
// namespace replaced by the window texts of that language.
export function buildResources(code, general, windowTexts = WINDOW_TEXTS[code]) {
  const { desktop: _replaced, ...rest } = general ?? {};
  const flat = flatten({ ...rest, desktop: windowTexts ?? {} });
  if (MANY.has(code)) {
    for (const [key, value] of [...flat]) {
      if (!key.endsWith('_other')) continue;
      const stem = key.slice(0, -'_other'.length);
      if (!flat.has(`${stem}_many`)) flat.set(`${stem}_many`, value);
      if (code === 'pt-BR' && !flat.has(`${stem}_zero`)) flat.set(`${stem}_zero`, value);
    }
  }
  return flat;
}

const interpolate = (text, vars) =>
  text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));

export function createTexts({ load = (code) => loaders[code]() } = {}) {
  const resources = new Map();
  const listeners = new Set();
  let language = 'en';
  let requested = 0;

  async function ensure(code) {
    if (resources.has(code)) return true;
    const module = await load(code);
    resources.set(code, buildResources(code, module?.default ?? module));
    return true;
  }

  const lookup = (code, key) => resources.get(code)?.get(key);

  function resolve(key, count) {
    const keys = [];
    if (typeof count === 'number') {
      let category = 'other';
      try {
        category = new Intl.PluralRules(language).select(count);
      } catch {}
      if (count === 0) keys.push(`${key}_zero`);
      keys.push(`${key}_${category}`, `${key}_other`);
    }
    keys.push(key);
    for (const code of [language, 'en'])
      for (const k of keys) {
        const found = lookup(code, k);
        if (found !== undefined) return found;
      }
    return undefined;
  }

  const texts = {
    get language() {
      return language;
    },
    // The program answers as the Windows one on every system, so a Linux
    // engine still says "PC" (the engine's platform would give "电脑").
    device() {
      return resolve('desktop.device.windows') ?? 'PC';
    },
    // Never null: a missing key gives the key itself. Values are not escaped;
    // the windows put every text in as text, never as markup.
    t(key, vars = {}) {
      const found = resolve(key, vars.count);
      if (found === undefined) return key;
      return interpolate(found, { device: texts.device(), ...vars });
    },
    has(key) {
      return resolve(key) !== undefined;
    },
    async init(code) {
      try {
        await ensure('en');
      } catch {
        resources.set('en', buildResources('en', {}));
      }
      try {
        await ensure(code);
        language = code;
      } catch {
        language = 'en';
      }
      return language;
    },
    // Only the last of overlapping switches takes effect; a failed load
    // leaves the language as it was.
    async change(code) {
      if (!isLanguage(code)) return language;
      const ticket = ++requested;
      try {
        await ensure(code);
      } catch {
        return language;
      }
      if (ticket !== requested) return language;
      language = code;
      for (const listener of listeners) listener(language);
      return language;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return texts;
}

