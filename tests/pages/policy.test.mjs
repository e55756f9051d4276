// The security policy that the answerer sends with every HTML document, as the
// browser enforces it.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';

let env;
let peer;
let peerPort;
before(async () => {
  env = await startEnvironment({ bundle: 'fixture' });
  // A local backend stand-in on another loopback port, open to any origin.
  peer = createServer((req, res) => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end('peer');
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
  peerPort = peer.address().port;
});
after(async () => {
  await env?.close();
  await new Promise((resolve) => peer?.close(resolve) ?? resolve());
});

test('an inline script is refused, a style attribute and bundle scripts are not', async () => {
  const view = await env.open('/test/inline-script.html', { allowProblems: true });
  const { page } = view;
  await page.waitForFunction(() => document.getElementById('module').textContent === 'module ran');
  assert.equal(await page.textContent('#inline'), 'untouched');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('styled')).color), 'rgb(1, 2, 3)');

  const { violations } = await view.record();
  assert.equal(violations.length, 1);
  assert.equal(violations[0].directive, 'script-src-elem');
  assert.equal(violations[0].blocked, 'inline');
  assert.ok(view.problems.every((p) => /Content Security Policy/.test(p)), view.problems.join('\n'));
  await view.close();
});

test('the cover page styles itself with a per-answer nonce', async () => {
  const view = await env.open('/shell/cover.html', { allowProblems: true });
  const { page, response } = view;
  const policy = response.headers()['content-security-policy'];
  const nonce = /style-src 'self' 'unsafe-inline' 'nonce-(\d+)'/.exec(policy)?.[1];
  assert.ok(nonce, policy);
  // the nonced style element applied: only it colours the root element
  assert.equal(await page.evaluate(() => document.querySelector('style').nonce), nonce);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'rgb(247, 248, 252)');
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  assert.equal(await page.textContent('h1'), 'Quillmar');
  await view.expectClean();

  // with a nonce in the policy, style attributes are refused on this page
  await page.evaluate(() => {
    const p = document.createElement('p');
    p.setAttribute('style', 'color: rgb(1, 2, 3)');
    p.id = 'late';
    document.body.append(p);
  });
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('late')).color), 'rgb(1, 2, 3)');
  await view.close();
});

test('requests may reach the app origin, loopback backends and https only', async () => {
  const view = await env.open('/starting.html', { allowProblems: true });
  const probe = (url) =>
    view.page.evaluate(async (u) => {
      try {
        await fetch(u);
        return 'ok';
      } catch {
        return 'failed';
      }
    }, url);
  // allowed rows first: a refused request reports its violation a moment
  // after the fetch fails, so each refused row waits for its own
  const table = [
    { url: env.url('/starting.css'), allowed: true, reaches: true },
    { url: `http://127.0.0.1:${peerPort}/health`, allowed: true, reaches: true },
    { url: `http://localhost:${peerPort}/health`, allowed: true, reaches: true },
    // allowed by the policy; the plain-HTTP peer cannot speak TLS, so it fails after the check
    { url: `https://127.0.0.1:${peerPort}/`, allowed: true, reaches: false },
    { url: `http://[::1]:${peerPort}/`, allowed: false },
    { url: `http://127.0.0.2:${peerPort}/`, allowed: false },
  ];
  for (const { url, allowed, reaches } of table) {
    const before = (await view.record()).violations.length;
    const result = await probe(url);
    if (allowed) {
      assert.deepEqual((await view.record()).violations.slice(before), [], url);
      assert.equal(result, reaches ? 'ok' : 'failed', url);
    } else {
      await view.page.waitForFunction((n) => window.__pageTest.record.violations.length > n, before);
      const violations = (await view.record()).violations.slice(before);
      assert.equal(violations.length, 1, url);
      assert.equal(violations[0].directive, 'connect-src', url);
      assert.equal(result, 'failed', url);
    }
  }
  await view.close();
});
