import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildResources, createTexts, WINDOW_TEXTS } from '../src/platform/texts.js';
import { CODES } from '../src/platform/language.js';

const flat = (tree, prefix = '') =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === 'object' ? flat(v, `${prefix}${k}.`) : [`${prefix}${k}`]));

test('English and Chinese carry the same window keys; every language has the first-run screens', () => {
  assert.deepEqual(flat(WINDOW_TEXTS.en).sort(), flat(WINDOW_TEXTS['zh-Hans']).sort());
  const firstRun = flat(WINDOW_TEXTS.ja);
  for (const code of CODES) {
    assert.ok(WINDOW_TEXTS[code], code);
    for (const key of firstRun) assert.ok(flat(WINDOW_TEXTS[code]).includes(key), `${code} ${key}`);
  }
});

test('texts interpolate without escaping, fall back to English and then to the key', async () => {
  const texts = createTexts();
  assert.equal(await texts.init('ja'), 'ja');
  assert.equal(texts.t('desktop.place.installHere'), 'この PC にインストール');
  assert.equal(texts.t('desktop.here.start'), '開始');
  assert.equal(texts.t('no.such.key'), 'no.such.key');
  assert.equal(texts.t('desktop.connect.notQuillmar', { host: '<b>x</b>&' }), '<b>x</b>& は Quillmar サーバーではありません。アドレスを確認してください。');
  assert.equal(texts.t('common.about', { label: 'A' }), '「A」について');
  await texts.change('zh-Hans');
  assert.equal(texts.t('desktop.server.title'), '这台 PC 上的 Quillmar');
});

test('a key the chosen language lacks falls back to English', async () => {
  const bundles = { en: { extra: { only: 'Only in {{place}}' } }, ja: {} };
  const texts = createTexts({ load: async (code) => ({ default: bundles[code] }) });
  assert.equal(await texts.init('ja'), 'ja');
  assert.equal(texts.t('extra.only', { place: 'English' }), 'Only in English');
  assert.equal(texts.t('desktop.here.start'), '開始');
});

test('the last of overlapping switches wins; a failed load changes nothing', async () => {
  const gate = {};
  const load = (code) =>
    code === 'broken'
      ? Promise.reject(new Error('no bundle'))
      : new Promise((resolve) => (gate[code] = () => resolve({ default: { shell: { language: code } } })));
  const texts = createTexts({ load });
  const started = texts.init('en');
  gate.en();
  await started;
  const heard = [];
  texts.subscribe((code) => heard.push(code));
  const first = texts.change('de');
  const second = texts.change('fr');
  gate.fr();
  await second;
  gate.de();
  await first;
  assert.equal(texts.language, 'fr');
  assert.deepEqual(heard, ['fr']);
  assert.equal(await texts.change('broken'), 'fr');
  assert.equal(texts.language, 'fr');
});

test('a failed load of the chosen bundle at start falls back to English', async () => {
  const texts = createTexts({ load: (code) => (code === 'en' ? Promise.resolve({ default: {} }) : Promise.reject(new Error('x'))) });
  assert.equal(await texts.init('ko'), 'en');
  assert.equal(texts.t('desktop.common.continue'), 'Continue');
});

test('bundles get their window texts and the plural copies their language needs', () => {
  const general = { desktop: { stale: 'x' }, items: { count_one: 'one', count_other: 'many', kept_other: 'o', kept_many: 'm' } };
  const es = buildResources('es', general, { a: 'b' });
  assert.equal(es.get('desktop.stale'), undefined);
  assert.equal(es.get('desktop.a'), 'b');
  assert.equal(es.get('items.count_many'), 'many');
  assert.equal(es.get('items.kept_many'), 'm');
  assert.equal(es.get('items.count_zero'), undefined);
  const pt = buildResources('pt-BR', general, {});
  assert.equal(pt.get('items.count_zero'), 'many');
  const de = buildResources('de', general, {});
  assert.equal(de.get('items.count_many'), undefined);
});
