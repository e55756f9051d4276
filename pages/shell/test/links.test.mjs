import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildConnectLink, cleanPairCode, parseConnectLink, parsePairLink } from '../src/platform/links.js';

const token = 'a'.repeat(20);
const claim = 'Zz_-09'.repeat(5);

test('connect links: accepted forms', () => {
  const cases = [
    ['quillmar://connect?server=https://example.com', { server: 'https://example.com' }],
    ['  QUILLMAR:///Connect/?server=example.com  ', { server: 'https://example.com' }],
    ['quillmar://connect?server=localhost:3000', { server: 'http://localhost:3000' }],
    [`quillmar://connect?server=https://example.com#token=${token}`, { server: 'https://example.com', token }],
    [`quillmar://connect?server=https://example.com#token=%20${token}%20&claim=${claim}`, { server: 'https://example.com', token, claim }],
    [`quillmar://connect?server=https://example.com#token=${'x'.repeat(200)}`, { server: 'https://example.com', token: 'x'.repeat(200) }],
  ];
  for (const [link, expected] of cases) assert.deepEqual(parseConnectLink(link, 'loopback'), expected, link);
});

test('connect links: refused forms', () => {
  const cases = [
    'https://example.com',
    'quillmar://pair?server=https://example.com',
    'quillmar://connectx?server=https://example.com',
    'quillmar://connect',
    'quillmar://connect?server=http://example.com',
    'quillmar://connect?server=http://192.168.1.2:3000',
    `quillmar://connect?server=https://example.com&token=${token}`,
    `quillmar://connect?server=https://example.com&claim=${claim}`,
    `quillmar://connect?server=https://example.com#token=${'a'.repeat(19)}`,
    `quillmar://connect?server=https://example.com#token=${'a'.repeat(201)}`,
    `quillmar://connect?server=https://example.com#token=${'a'.repeat(19)}!`,
    `quillmar://connect?server=https://example.com#claim=`,
    `quillmar://connect?server=https://example.com#token=${token}${'a'.repeat(2049)}`,
  ];
  for (const link of cases) assert.equal(parseConnectLink(link, 'loopback'), null, link);
});

test('connect links round-trip through their built form', () => {
  for (const link of [
    { server: 'https://example.com' },
    { server: 'http://localhost:3000', token },
    { server: 'https://box.tail1234.ts.net', token, claim },
    { server: 'https://example.com:8443', claim },
  ])
    assert.deepEqual(parseConnectLink(buildConnectLink(link), 'loopback'), link);
  assert.equal(buildConnectLink({ server: 'https://example.com' }), 'quillmar://connect?server=https://example.com');
  assert.equal(
    buildConnectLink({ server: 'https://example.com', token, claim }),
    `quillmar://connect?server=https://example.com#token=${token}&claim=${claim}`,
  );
});

test('a link of 2049 characters is refused, one of 2048 is read', () => {
  const base = 'quillmar://connect?server=https://example.com&x=';
  assert.ok(parseConnectLink(base + 'y'.repeat(2048 - base.length), 'loopback'));
  assert.equal(parseConnectLink(base + 'y'.repeat(2049 - base.length), 'loopback'), null);
});

test('pair links clean their code to exactly eight characters', () => {
  const cases = [
    ['quillmar://pair?server=https://example.com&link=ab-cd ef gh', { server: 'https://example.com', code: 'ABCDEFGH' }],
    ['QUILLMAR://PAIR/?server=localhost:3000&link=ABCD2345', { server: 'http://localhost:3000', code: 'ABCD2345' }],
    ['quillmar://pair?server=https://example.com&link=abcd-efg', null],
    ['quillmar://pair?server=https://example.com&link=abcdefghj', null],
    ['quillmar://pair?server=https://example.com&link=IL0O1abcdefgh', { server: 'https://example.com', code: 'ABCDEFGH' }],
    ['quillmar://pair?server=http://example.com&link=abcdefgh', null],
    ['quillmar://pair?link=abcdefgh', null],
    ['quillmar://pair', null],
    ['quillmar://pairs?server=https://example.com&link=abcdefgh', null],
  ];
  for (const [link, expected] of cases) assert.deepEqual(parsePairLink(link), expected, link);
  assert.equal(cleanPairCode('a'.repeat(20)), 'A'.repeat(12));
});
