// The fixed names the shell's build output is served under: what each Vite
// output (entry, shared chunk, locale chunk, stylesheet, font) becomes.
export const LOCALES = ['de', 'en', 'es', 'fr', 'id', 'it', 'ja', 'ko', 'nl', 'pl', 'pt-BR', 'ru', 'tr', 'zh-Hans'];

export const SCRIPT_NAMES = {
  main: 'assets/main-BDbamasI.js',
  platform: 'assets/platform-CDxqS91-.js',
  de: 'assets/de-9YOyGU25.js',
  en: 'assets/en-CIwgd9Z1.js',
  es: 'assets/es-un9gW5Sd.js',
  fr: 'assets/fr-CGfqj0F4.js',
  id: 'assets/id-Dx2y0AOg.js',
  it: 'assets/it-DEv9o_2T.js',
  ja: 'assets/ja-jERHiTGb.js',
  ko: 'assets/ko-CfYal5jI.js',
  nl: 'assets/nl-DXBnJttQ.js',
  pl: 'assets/pl-Dxzxr1YL.js',
  'pt-BR': 'assets/pt-BR-B0JFq1ib.js',
  ru: 'assets/ru-CNK-6Vmm.js',
  tr: 'assets/tr-hu0Ecw05.js',
  'zh-Hans': 'assets/zh-Hans-Dh9AnHLX.js',
};

// Source file name (in the font packages) -> served name.
export const ASSET_NAMES = {
  'style.css': 'assets/main-dDBzDQ9I.css',
  'doto-latin-wght-normal.woff2': 'assets/doto-latin-5gcRxriU.woff2',
  'doto-latin-ext-wght-normal.woff2': 'assets/doto-latin-ext-CQGP8SV9.woff2',
  'funnel-display-latin-wght-normal.woff2': 'assets/funnel-display-latin-DH2DxX6V.woff2',
  'funnel-display-latin-ext-wght-normal.woff2': 'assets/funnel-display-latin-ext-DG6OVLyQ.woff2',
  'martian-mono-cyrillic-wght-normal.woff2': 'assets/martian-mono-cyrillic-wght-normal-B84CD5C_.woff2',
  'martian-mono-latin-ext-wght-normal.woff2': 'assets/martian-mono-latin-ext-wght-normal-DlL6xMw5.woff2',
  'martian-mono-latin-wght-normal.woff2': 'assets/martian-mono-latin-wght-normal-5W32yIyr.woff2',
  'onest-cyrillic-ext-wght-normal.woff2': 'assets/onest-cyrillic-ext-wght-normal-DOFToQv1.woff2',
  'onest-cyrillic-wght-normal.woff2': 'assets/onest-cyrillic-wght-normal-DayYxulF.woff2',
  'onest-latin-ext-wght-normal.woff2': 'assets/onest-latin-ext-wght-normal-QAhDxQuo.woff2',
  'onest-latin-wght-normal.woff2': 'assets/onest-latin-wght-normal-Dun_Rd-l.woff2',
  'onest-math-wght-normal.woff2': 'assets/onest-math-wght-normal-Bl4ZGkZl.woff2',
  'onest-symbols-wght-normal.woff2': 'assets/onest-symbols-wght-normal-DxQzqQfC.woff2',
  'onest-vietnamese-wght-normal.woff2': 'assets/onest-vietnamese-wght-normal-BBxOatbv.woff2',
};

// Copied as they are from public/.
export const PUBLIC_FILES = ['favicon.svg', 'quillmar/character-family.png', 'quillmar/source-baseline.json'];

// Every file the build must leave in its output folder, and nothing else.
export const EXPECTED = ['index.html', ...Object.values(SCRIPT_NAMES), ...Object.values(ASSET_NAMES), ...PUBLIC_FILES].sort();
