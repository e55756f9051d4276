// The fourteen languages of the windows and how one is chosen.

export const LANGUAGES = [
  ['en', 'English'],
  ['pt-BR', 'Português (Brasil)'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['it', 'Italiano'],
  ['nl', 'Nederlands'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['zh-Hans', '简体中文'],
  ['id', 'Bahasa Indonesia'],
  ['tr', 'Türkçe'],
  ['pl', 'Polski'],
  ['ru', 'Русский'],
];
export const CODES = LANGUAGES.map(([code]) => code);
export const isLanguage = (code) => typeof code === 'string' && CODES.includes(code);

const ALIASES = { pt: 'pt-BR', zh: 'zh-Hans', in: 'id' };

// One entry of the browser's language list reduced to a code, or null.
export function reduceLanguage(entry) {
  if (typeof entry !== 'string') return null;
  const base = entry.trim().replace(/_/g, '-').toLowerCase().split('-')[0];
  const code = ALIASES[base] ?? base;
  return isLanguage(code) ? code : null;
}

export function browserLanguage(nav = globalThis.navigator) {
  if (!nav) return 'en';
  const list = nav.languages?.length ? nav.languages : [nav.language];
  for (const entry of list) {
    const code = reduceLanguage(entry);
    if (code) return code;
  }
  return 'en';
}

// stored: the parsed value of the locale key (undefined when absent).
export function chooseLanguage(stored, nav = globalThis.navigator) {
  return isLanguage(stored) ? stored : browserLanguage(nav);
}
