// Every language carries what English carries, window texts and general
// bundles alike: the same keys, the same placeholders, and the plural forms
// its own plural rules select.
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { test } from 'node:test';

import { CODES } from '../src/platform/language.js';
import { WINDOW_TEXTS, buildResources } from '../src/platform/texts.js';

const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;

const flatten = (tree, prefix = '', out = new Map()) => {
  for (const [key, value] of Object.entries(tree ?? {})) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === 'object') flatten(value, name, out);
    else out.set(name, value);
  }
  return out;
};

const placeholders = (text) => [...String(text).matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((m) => m[1]).sort();

// The plural categories a language needs; pt-BR also shows its own text for
// zero. A `one` that never covers another number may leave out the count.
function pluralNeeds(code) {
  const rules = new Intl.PluralRules(code);
  const categories = new Set(rules.resolvedOptions().pluralCategories);
  if (code === 'pt-BR') categories.add('zero');
  const soleOne = [0, 21, 101, 1001].every((n) => rules.select(n) !== 'one');
  return { categories, soleOne };
}

// Problems of one language against English, both as flat maps of built
// resources (so the copies the text instance adds count as present).
function dictionaryProblems(code, english, other) {
  const problems = [];
  const stems = new Map();
  for (const key of english.keys()) {
    const m = PLURAL.exec(key);
    if (m && english.has(`${m[1]}_other`)) stems.set(m[1], english.get(`${m[1]}_other`));
  }
  const { categories, soleOne } = pluralNeeds(code);

  for (const key of english.keys()) {
    const m = PLURAL.exec(key);
    if (m && stems.has(m[1])) continue;
    if (!other.has(key)) problems.push(`${code} lacks ${key}`);
  }
  for (const [stem] of stems)
    for (const category of categories)
      if (!other.has(`${stem}_${category}`)) problems.push(`${code} lacks the plural form ${stem}_${category}`);

  for (const [key, text] of other) {
    if (typeof text !== 'string' || !text.trim()) {
      problems.push(`${code} ${key} is not a text`);
      continue;
    }
    const m = PLURAL.exec(key);
    const plural = m && stems.has(m[1]);
    if (!plural && placeholders(text).includes('count')) {
      problems.push(`${code} ${key} counts, but has no plural forms`);
      continue;
    }
    if (!plural && !english.has(key)) {
      problems.push(`${code} has ${key}, which English lacks`);
      continue;
    }
    if (plural && !categories.has(m[2])) {
      problems.push(`${code} has ${key}, a plural form its language never uses`);
      continue;
    }
    const want = placeholders(plural ? stems.get(m[1]) : english.get(key));
    let have = placeholders(text);
    if (plural && (m[2] === 'zero' || (m[2] === 'one' && soleOne)) && !have.includes('count')) have = [...have, 'count'].sort();
    if (want.join() !== have.join()) problems.push(`${code} ${key} has {{${have.join('}}, {{')}}} instead of {{${want.join('}}, {{')}}}`);
  }
  return problems;
}

const built = (code, general, windowTexts) => buildResources(code, general, windowTexts);

test('the checker names each fault: a missing key, an extra key, a changed placeholder, a missing plural form', () => {
  const en = built('en', {}, {
    a: { title: 'Open {{host}}', note: 'Fine' },
    files_one: 'One file',
    files_other: '{{count}} files',
  });
  const cases = [
    ['a whole language', 'de', { a: { title: '{{host}} öffnen', note: 'Gut' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, []],
    ['a missing key', 'de', { a: { title: '{{host}} öffnen' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de lacks desktop.a.note']],
    ['an extra key', 'de', { a: { title: '{{host}} öffnen', note: 'Gut', more: 'Mehr' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de has desktop.a.more, which English lacks']],
    ['a renamed placeholder', 'de', { a: { title: '{{server}} öffnen', note: 'Gut' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de desktop.a.title has {{server}} instead of {{host}}']],
    ['a translated placeholder', 'de', { a: { title: '{{Gastgeber}} öffnen', note: 'Gut' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de desktop.a.title has {{Gastgeber}} instead of {{host}}']],
    ['a dropped placeholder', 'de', { a: { title: 'Öffnen', note: 'Gut' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de desktop.a.title has {{}} instead of {{host}}']],
    ['an empty text', 'de', { a: { title: '{{host}} öffnen', note: ' ' }, files_one: 'Eine Datei', files_other: '{{count}} Dateien' }, ['de desktop.a.note is not a text']],
    ['Polish without few and many', 'pl', { a: { title: 'Otwórz {{host}}', note: 'Dobrze' }, files_one: '1 plik', files_other: '{{count}} pliku' }, ['pl lacks the plural form desktop.files_few', 'pl lacks the plural form desktop.files_many']],
    ['Polish whole', 'pl', { a: { title: 'Otwórz {{host}}', note: 'Dobrze' }, files_one: '{{count}} plik', files_few: '{{count}} pliki', files_many: '{{count}} plików', files_other: '{{count}} pliku' }, []],
    ['Russian one without the count, though it covers 21', 'ru', { a: { title: 'Открыть {{host}}', note: 'Хорошо' }, files_one: 'Один файл', files_few: '{{count}} файла', files_many: '{{count}} файлов', files_other: '{{count}} файла' }, ['ru desktop.files_one has {{}} instead of {{count}}']],
    ['Japanese needs only other', 'ja', { a: { title: '{{host}} を開く', note: 'OK' }, files_other: '{{count}} 個のファイル' }, []],
    ['Japanese with a form it never uses', 'ja', { a: { title: '{{host}} を開く', note: 'OK' }, files_one: '1 個', files_other: '{{count}} 個のファイル' }, ['ja has desktop.files_one, a plural form its language never uses']],
    ['French gets its many copy from other', 'fr', { a: { title: 'Ouvrir {{host}}', note: 'Bien' }, files_one: 'Un fichier', files_other: '{{count}} fichiers' }, ['fr desktop.files_one has {{}} instead of {{count}}']],
    ['Brazilian Portuguese gets many and zero from other', 'pt-BR', { a: { title: 'Abrir {{host}}', note: 'Bom' }, files_one: '{{count}} arquivo', files_other: '{{count}} arquivos' }, []],
    ['a counted text as one line for every number', 'it', { a: { title: 'Apri {{host}}', note: 'Bene' }, files: '{{count}} file' }, ['it lacks the plural form desktop.files_many', 'it lacks the plural form desktop.files_one', 'it lacks the plural form desktop.files_other', 'it desktop.files counts, but has no plural forms']],
    ['French with other only', 'fr', { a: { title: 'Ouvrir {{host}}', note: 'Bien' }, files_other: '{{count}} fichiers' }, ['fr lacks the plural form desktop.files_one']],
  ];
  for (const [name, code, texts, expected] of cases) assert.deepEqual(dictionaryProblems(code, en, built(code, {}, texts)), expected, name);
  // English itself must count in forms too.
  const bare = built('en', {}, { a: { title: 'Open {{host}}', note: 'Fine' }, files: '{{count}} files' });
  assert.deepEqual(dictionaryProblems('en', bare, bare), ['en desktop.files counts, but has no plural forms']);
});

test('every language carries every window text of English, with the same placeholders and its plural forms', () => {
  assert.deepEqual(Object.keys(WINDOW_TEXTS).sort(), [...CODES].sort());
  const en = built('en', {});
  for (const code of CODES) assert.deepEqual(dictionaryProblems(code, en, built(code, {})), [], code);
});

test('every general bundle carries every general text of English, and only the files of the fourteen exist', async () => {
  const files = (await readdir(new URL('../src/locales/', import.meta.url))).filter((f) => f.endsWith('.js'));
  assert.deepEqual(files.map((f) => f.slice(0, -3)).sort(), [...CODES].sort());
  const general = async (code) => (await import(`../src/locales/${code}.js`)).default;
  const en = flatten(await general('en'));
  for (const code of CODES) {
    const own = flatten(await general(code));
    assert.equal([...own.keys()].some((k) => k.startsWith('desktop.')), false, `${code} carries window texts in its general bundle`);
    assert.deepEqual(dictionaryProblems(code, en, own), [], code);
  }
});
