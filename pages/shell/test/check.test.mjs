import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkServer } from '../src/platform/check.js';

// A scripted fetch: answers per URL, records every request.
function scripted(routes) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, accept: init.headers.accept, signal: init.signal });
    const route = routes[url];
    if (!route) throw new TypeError('Failed to fetch');
    if (route.throws) throw route.throws;
    if (route.hang)
      return new Promise((_, reject) =>
        init.signal.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError'))),
      );
    const body = typeof route.body === 'string' ? route.body : JSON.stringify(route.body);
    return new Response(body, { status: route.status ?? 200 });
  };
  return { fetch, requests };
}

const record = (extra = {}) => ({ name: 'Quillmar', api: 3, ...extra });
const S = 'https://example.com';
const at = (server) => `${server}/api/instance`;

test('the instance record decides the result', async () => {
  const cases = [
    // [route, expected outcome]
    [{ body: record() }, { ok: true }],
    [{ body: record({ name: 'tandrel.app' }) }, { ok: true }],
    [{ body: record({ api: 10, minApi: 10 }) }, { ok: true }],
    [{ status: 503, body: record() }, 'unreachable'],
    [{ status: 500, body: 'oops' }, 'unreachable'],
    [{ status: 404, body: record() }, 'not-quillmar'],
    [{ body: '<html>hello</html>' }, 'not-quillmar'],
    [{ body: record({ name: 'Other' }) }, 'not-quillmar'],
    [{ body: record({ api: '3' }) }, 'not-quillmar'],
    [{ body: { name: 'Quillmar' } }, 'not-quillmar'],
    [{ body: 'null' }, 'not-quillmar'],
    [{ body: record({ api: 0 }) }, 'server-too-old'],
    [{ body: record({ minApi: 11 }) }, 'app-too-old'],
    [{ body: record({ api: 0, minApi: 11 }) }, 'server-too-old'],
    [{ throws: new TypeError('Failed to fetch') }, 'unreachable'],
    [{ throws: new TypeError('net::ERR_CERT_AUTHORITY_INVALID: certificate invalid') }, 'certificate'],
    [{ throws: new Error('SSL handshake failed') }, 'certificate'],
    [{ throws: new Error('Ungültiges Zertifikat') }, 'certificate'],
    [{ throws: new Error('TLS alert') }, 'certificate'],
    [{ throws: new Error('no Trust Anchor found') }, 'certificate'],
  ];
  for (const [route, expected] of cases) {
    const { fetch, requests } = scripted({ [at(S)]: route });
    const result = await checkServer(S, { fetch });
    if (expected.ok) {
      assert.equal(result.ok, true, JSON.stringify(route));
      assert.equal(result.server, S);
    } else assert.deepEqual(result, { ok: false, server: S, problem: expected }, JSON.stringify(route));
    assert.equal(requests[0].accept, 'application/json');
  }
});

test('a server that does not answer is given up after 8000 ms', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { fetch } = scripted({ [at(S)]: { hang: true } });
  const pending = checkServer(S, { fetch });
  t.mock.timers.tick(7999);
  let settled = false;
  pending.then(() => (settled = true));
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false);
  t.mock.timers.tick(1);
  assert.deepEqual(await pending, { ok: false, server: S, problem: 'unreachable' });
});

test('a record naming another origin is checked there, once', async () => {
  const moved = 'https://canonical.example.com';
  const { fetch, requests } = scripted({
    [at(S)]: { body: record({ url: `${moved}/` }) },
    [at(moved)]: { body: record({ url: 'https://third.example.com' }) },
  });
  const result = await checkServer(S, { fetch });
  assert.equal(result.ok, true);
  assert.equal(result.server, moved);
  assert.deepEqual(requests.map((r) => r.url), [at(S), at(moved)]);

  const failing = scripted({ [at(S)]: { body: record({ url: moved }) }, [at(moved)]: { status: 502, body: '' } });
  assert.deepEqual(await checkServer(S, { fetch: failing.fetch }), { ok: false, server: moved, problem: 'unreachable' });
});

test('plain http in the record is followed only from a loopback server', async () => {
  const local = 'http://127.0.0.1:4100';
  const followed = scripted({
    [at(local)]: { body: record({ url: 'http://localhost:4100' }) },
    [at('http://localhost:4100')]: { body: record() },
  });
  assert.equal((await checkServer(local, { fetch: followed.fetch })).server, 'http://localhost:4100');

  const kept = scripted({ [at(S)]: { body: record({ url: 'http://localhost:4100' }) } });
  const result = await checkServer(S, { fetch: kept.fetch });
  assert.equal(result.server, S);
  assert.equal(kept.requests.length, 1);

  const same = scripted({ [at(S)]: { body: record({ url: 'https://EXAMPLE.com/app' }) } });
  assert.equal((await checkServer(S, { fetch: same.fetch })).server, S);
  assert.equal(same.requests.length, 1);
});
