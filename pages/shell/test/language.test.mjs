import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CODES, chooseLanguage, reduceLanguage } from '../src/platform/language.js';

test('the stored choice wins when it is one of the fourteen', () => {
  const nav = { languages: ['de-DE'] };
  assert.equal(chooseLanguage('ja', nav), 'ja');
  assert.equal(chooseLanguage('pt-BR', nav), 'pt-BR');
  for (const stored of ['auto', 'pt', 'zh', 'ZH-HANS', 'xx', null, undefined, 3])
    assert.equal(chooseLanguage(stored, nav), 'de', String(stored));
});

test('browser languages reduce to a code', () => {
  const cases = [
    [['zh-TW'], 'zh-Hans'],
    [['zh'], 'zh-Hans'],
    [['zh_CN'], 'zh-Hans'],
    [['pt-PT'], 'pt-BR'],
    [['in'], 'id'],
    [['en-GB'], 'en'],
    [[' FR-ca '], 'fr'],
    [['xx', 'sv', 'ko-KR'], 'ko'],
    [['xx', 'sv'], 'en'],
    [[], 'en'],
  ];
  for (const [languages, expected] of cases) assert.equal(chooseLanguage(undefined, { languages }), expected, languages.join());
  assert.equal(chooseLanguage(undefined, { languages: [], language: 'ru-RU' }), 'ru');
  assert.equal(chooseLanguage(undefined, null), 'en');
  assert.equal(reduceLanguage(42), null);
  assert.deepEqual(CODES, ['en', 'pt-BR', 'es', 'fr', 'de', 'it', 'nl', 'ja', 'ko', 'zh-Hans', 'id', 'tr', 'pl', 'ru']);
});
