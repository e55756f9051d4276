// Every cause the native side can name for a failing home, read from the
// native source itself, is shown on the pages: with a sentence of its own in
// all fourteen languages, or on the list of causes shown with the way to the
// details alone. A new cause fails here until the pages say it one way or
// the other.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { CODES } from '../../pages/shell/src/platform/language.js';
import { DETAILS_FAILURES, SAID_FAILURES } from '../../pages/shell/src/platform/phase.js';
import { WINDOW_TEXTS } from '../../pages/shell/src/platform/texts.js';

// The words of failure_word, each `return "word";` of its body.
function nativeFailureWords() {
  const source = readFileSync(new URL('../../src/places/home_phase.h', import.meta.url), 'utf8');
  const start = source.indexOf('failure_word(HomeFailure');
  assert.notEqual(start, -1, 'failure_word is in home_phase.h');
  const body = source.slice(start, source.indexOf('\n}\n', start));
  const words = [...body.matchAll(/return "([^"]+)";/g)].map((m) => m[1]);
  assert.ok(words.length > 0, 'failure_word names its words');
  return [...new Set(words)];
}

test('every failure word the native side sends has a sentence in every language or is shown with the details alone', () => {
  const native = nativeFailureWords();
  for (const word of native) {
    const said = SAID_FAILURES.includes(word);
    const detailsOnly = DETAILS_FAILURES.includes(word);
    assert.ok(said || detailsOnly, `"${word}" has neither a sentence nor a place among the causes shown with the details alone`);
    assert.ok(!(said && detailsOnly), `"${word}" is on both lists`);
    if (!said) continue;
    for (const code of CODES) {
      const sentence = WINDOW_TEXTS[code]?.server?.failed?.[word];
      assert.equal(typeof sentence, 'string', `${code} has no sentence for "${word}"`);
      assert.notEqual(sentence.trim(), '', `${code} has an empty sentence for "${word}"`);
    }
  }
  // The pages name no cause the native side no longer sends.
  for (const word of [...SAID_FAILURES, ...DETAILS_FAILURES]) assert.ok(native.includes(word), `"${word}" is not sent`);
});

test('a start that did not answer, a backend that ended and any other cause are told by the details alone', () => {
  for (const word of ['launch', 'ended', 'other']) assert.ok(DETAILS_FAILURES.includes(word), word);
});
