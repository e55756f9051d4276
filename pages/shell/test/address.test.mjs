import assert from 'node:assert/strict';
import { test } from 'node:test';

import { normalizeServer, serverKind, serverName } from '../src/platform/address.js';

test('server addresses normalise to an origin or nothing', () => {
  const cases = [
    // [typed, allowance, origin or null]
    ['example.com:8443', 'loopback', 'https://example.com:8443'],
    ['  https://Example.COM:443/path?q#f  ', 'none', 'https://example.com'],
    ['quillmar.tail1234.ts.net', 'loopback', 'https://quillmar.tail1234.ts.net'],
    ['localhost:3000', 'loopback', 'http://localhost:3000'],
    ['localhost:3000', 'none', 'https://localhost:3000'],
    ['127.0.0.1:4100', 'loopback', 'http://127.0.0.1:4100'],
    ['[::1]:4100', 'loopback', 'http://[::1]:4100'],
    ['http://localhost:3000', 'loopback', 'http://localhost:3000'],
    ['http://127.9.8.7:80', 'loopback', 'http://127.9.8.7'],
    ['http://localhost:3000', 'none', null],
    ['http://192.168.1.20:3000', 'loopback', null],
    ['http://192.168.1.20:3000', 'private', 'http://192.168.1.20:3000'],
    ['http://10.0.0.2', 'private', 'http://10.0.0.2'],
    ['http://172.16.0.1', 'private', 'http://172.16.0.1'],
    ['http://172.31.255.1', 'private', 'http://172.31.255.1'],
    ['http://172.32.0.1', 'private', null],
    ['http://nas.local:8080', 'private', 'http://nas.local:8080'],
    ['http://example.com', 'private', null],
    ['192.168.1.20:3000', 'private', 'https://192.168.1.20:3000'],
    ['ftp://example.com', 'loopback', null],
    ['https://user@example.com', 'loopback', null],
    ['https://user:pw@example.com', 'loopback', null],
    ['exa mple.com', 'loopback', null],
    ['https://example.com/a b', 'loopback', null],
    ['', 'loopback', null],
    ['   ', 'loopback', null],
    ['https://', 'loopback', null],
    [null, 'loopback', null],
  ];
  for (const [typed, allowance, expected] of cases)
    assert.equal(normalizeServer(typed, allowance), expected, `${JSON.stringify(typed)} with ${allowance}`);
});

test('servers are named and sorted by where they run', () => {
  const cases = [
    ['http://localhost:3000', 'Quillmar', 'cloud'],
    ['http://localhost:4100', 'localhost:4100', 'here'],
    ['http://127.0.0.1:4100', '127.0.0.1:4100', 'here'],
    ['http://[::1]:4100', '[::1]:4100', 'here'],
    ['https://box.tail1234.ts.net', 'box.tail1234.ts.net', 'tailnet'],
    ['https://example.com:8443', 'example.com:8443', 'own'],
    ['https://ts.net.example.com', 'ts.net.example.com', 'own'],
  ];
  for (const [origin, name, kind] of cases) {
    assert.equal(serverName(origin), name, origin);
    assert.equal(serverKind(origin), kind, origin);
  }
});
