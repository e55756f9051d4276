import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildResources, createTexts, WINDOW_TEXTS } from '../src/platform/texts.js';
import { CODES } from '../src/platform/language.js';

const flat = (tree, prefix = '') =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === 'object' ? flat(v, `${prefix}${k}.`) : [`${prefix}${k}`]));

// A counted text's forms are one key: each language has the forms its own plural rules need.
const stems = (tree) => [...new Set(flat(tree).map((k) => k.replace(/_(zero|one|two|few|many|other)$/, '')))].sort();

test('English and Chinese carry the same window keys; every language has the first-run screens', () => {
  assert.deepEqual(stems(WINDOW_TEXTS.en), stems(WINDOW_TEXTS['zh-Hans']));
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

test('a counted text takes the form its language’s plural rules pick for the count', async () => {
  const cases = [
    ['fr', 1, '1 étape sur 5 terminée'],
    ['fr', 2, '2 étapes sur 5 terminées'],
    ['it', 1, '1 passaggio su 5 completato'],
    ['it', 0, '0 passaggi su 5 completati'],
    ['es', 1, '1 de 5 pasos completado'],
    ['pt-BR', 0, '0 de 5 etapas concluídas'],
    ['pt-BR', 1, '1 de 5 etapas concluída'],
    ['en', 1, '1 of 5 steps done'],
    ['zh-Hans', 1, '已完成 1 / 5 步'],
  ];
  for (const [code, count, expected] of cases) {
    const texts = createTexts();
    await texts.init(code);
    assert.equal(texts.t('desktop.here.progress', { count, total: 5 }), expected, `${code} ${count}`);
  }
});
