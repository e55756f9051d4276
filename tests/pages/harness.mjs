// Page test harness: serves a bundle through the real answerer (bundle-serve)
// on loopback, drives the system's headless Chromium, and stands in for the
// desktop bridge with a scripted one.
//
//   const env = await startEnvironment({ bundle: 'embedded' });
//   const page = await env.open('/starting.html', { bridge: { label: 'main', replies } });
//   ... assertions on page.page (a Playwright Page) ...
//   await page.close();   // fails on any policy violation, console error,
//                         // failed load or call without a scripted reply
//   await env.close();
//
// `clock: true` installs Playwright's controlled clock, paused,
// before the page loads: the page's timers then run only when the test moves
// the clock, never in real time. A test moves a paused clock only with
// view.advanceUntil (until a state shows) or view.advanceKeeping (a state
// that must hold while time passes): a hand-picked amount races whatever the
// page does after a frame, an effect or an interval tick.
//
// A test that provokes such problems on purpose opens the page with
// { allowProblems: true } and looks at page.record() and page.problems itself.
//
// More options of open(): `userAgent` (the page sees it as navigator.userAgent),
// `clock` as a number (a Playwright clock installed before the page loads, at
// that time in ms; it runs on unless the test pauses it; close() lets any
// installed clock run again), `storage` (local storage emptied and seeded with these keys once per tab
// before any page script runs; leave it out to keep what earlier tabs stored),
// `expectFailedRequests` (a predicate: failed requests to such URLs, as to a
// closed loopback port, are no problem), `viewport`, `bindings` ({ name:
// fn(source, ...args) } exposed to the page) and `initScript` ([fn, arg] run
// before any page script, after the scripted bridge's set-up).
//
// Replies: `replies[command]` is { ok: value } (resolve), { error: text }
// (reject with the text), { hold: true } (stays pending until
// page.settle(command, { ok } | { error })), or an array of these used one per
// call, the last one repeating. A command without a reply rejects and counts
// as a problem. page.emit(event, payload) calls every handler registered with
// listen(event) with { event, id, payload }. `bridge: null` opens the page
// without a bridge, as outside the application. emit and settle resolve once
// the page has run what they set off up to its next task, its render included.
//
// A view a test leaves open (a failed test) is closed after the test, and its
// clock let run, so the next test's pages never start paused.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { afterEach } from 'node:test';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is not installed: run scripts/setup (npm ci in the repository root)');
}

const SERVER = process.env.QM_BUNDLE_SERVE;
const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
const POLICY = process.env.QM_SECURITY_POLICY;

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Nothing but loopback: every other host name fails to resolve.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

// Starts bundle-serve; resolves with { origin, port, close }.
export async function startServer(bundle = 'embedded') {
  assert.ok(SERVER, 'QM_BUNDLE_SERVE names the bundle-serve binary (set by ctest)');
  assert.ok(POLICY, 'QM_SECURITY_POLICY names the policy text file (set by ctest)');
  const child = spawn(SERVER, ['--bundle', bundle, '--policy-file', POLICY], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      m ? resolve(Number(m[1])) : reject(new Error(`bundle-serve said: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`bundle-serve exited with ${code}`)));
  });
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

// The scripted bridge and the recorder, installed before any page script runs.
function installPageTest(config) {
  if (config.storage && !sessionStorage.getItem('__pageTestSeeded')) {
    sessionStorage.setItem('__pageTestSeeded', '1');
    localStorage.clear();
    for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
  }
  const record = { calls: [], violations: [], unscripted: [] };
  const handlers = new Map();
  const held = [];
  let nextId = 1;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const take = (command) => {
    const entry = config.replies?.[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  };
  // A real task, which the page's controlled clock does not hold: every
  // promise reaction before it, the page's render among them, has run.
  const nextTask = () =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
  const outcome = (reply) =>
    'error' in reply ? Promise.reject(reply.error) : Promise.resolve(clone(reply.ok ?? null));

  document.addEventListener('securitypolicyviolation', (e) => {
    record.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
  });

  window.__pageTest = {
    record,
    async emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, id: nextId++, payload: clone(payload) });
      await nextTask();
    },
    async settle(command, reply) {
      const index = held.findIndex((h) => h.command === command);
      if (index < 0) return false;
      const [h] = held.splice(index, 1);
      outcome(reply).then(h.resolve, h.reject);
      await nextTask();
      return true;
    },
    setReply(command, reply) {
      config.replies = { ...config.replies, [command]: reply };
    },
  };

  if (!config.bridge) return;
  const bridge = {
    label: config.label,
    invoke(command, args) {
      record.calls.push(args === undefined ? { command } : { command, args: clone(args) });
      const reply = take(command);
      if (!reply) {
        record.unscripted.push(command);
        return Promise.reject(`no scripted reply for ${command}`);
      }
      if (reply.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      return outcome(reply);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
  };
  Object.defineProperty(window, '__desktopBridge', { value: Object.freeze(bridge), enumerable: true });
}

// Polls `predicate` in the page (with `arg`) from the test side until it
// holds: unlike the page's own waiting it keeps working while the page's
// clock is paused. Fails after about five seconds.
export async function until(view, predicate, arg) {
  for (let i = 0; i < 500; i += 1) {
    if (await view.page.evaluate(predicate, arg)) return;
    await delay(10);
  }
  assert.fail(`page never reached: ${predicate}`);
}

// A state of the page, for the clock's moves: a Playwright selector or
// locator (shown when its first match is visible), or a predicate run in the
// page with `arg`.
function stateOf(view, state, arg) {
  if (typeof state === 'function')
    return { holds: async () => Boolean(await view.page.evaluate(state, arg)), name: `${state}${arg === undefined ? '' : ` with ${JSON.stringify(arg)}`}` };
  const locator = typeof state === 'string' ? view.page.locator(state) : state;
  return { holds: () => locator.first().isVisible(), name: String(locator) };
}

// Moves the page's clock forward in steps of `step` ms until `state` shows,
// looking after every step (and before the first); resolves with the time it
// moved. Fails when the state shows before `notBefore` ms (with a look at
// notBefore - 1), or has not shown after `within` ms. Every step lets the
// page run its timers, frames and effects up to that moment, so the state
// shows at the first step that reaches it, however late the page did its part.
export async function advanceUntil(view, state, { arg, step = 100, notBefore = 0, within = 60_000 } = {}) {
  const { holds, name } = stateOf(view, state, arg);
  assert.ok(step > 0 && within >= notBefore, 'a step, and a bound past notBefore');
  let moved = 0;
  for (;;) {
    if (await holds()) {
      if (moved < notBefore) assert.fail(`the page showed ${name} after ${moved} ms, before ${notBefore} ms`);
      return moved;
    }
    if (moved >= within) assert.fail(`the page never showed ${name} in ${within} ms of its clock`);
    let next = Math.min((Math.floor(moved / step) + 1) * step, within);
    if (notBefore > 0 && moved < notBefore - 1) next = Math.min(next, notBefore - 1);
    await view.page.clock.runFor(next - moved);
    moved = next;
  }
}

// Moves the page's clock forward by `ms` in steps of `step` ms (a tenth of
// it unless told), failing at the first look (after every step, and before
// the first) where `state` no longer holds: what must not happen while time
// passes.
export async function advanceKeeping(view, state, ms, { arg, step = Math.max(100, Math.ceil(ms / 10)) } = {}) {
  const { holds, name } = stateOf(view, state, arg);
  let moved = 0;
  for (;;) {
    if (!(await holds())) assert.fail(`${name} stopped holding after ${moved} ms of the page's clock`);
    if (moved >= ms) return;
    const next = Math.min(moved + step, ms);
    await view.page.clock.runFor(next - moved);
    moved = next;
  }
}

// Every environment of this test file, for the cleanup after each test.
const environments = new Set();
afterEach(async () => {
  for (const env of environments) await env.closeLeftViews();
});

// Computed style values of the page: { name: [selector, property] } gives
// { name: value } for the first element each selector finds.
export function computedStyles(view, table) {
  return view.page.evaluate(
    (t) => Object.fromEntries(Object.entries(t).map(([name, [selector, property]]) => [name, getComputedStyle(document.querySelector(selector))[property]])),
    table,
  );
}

export async function startEnvironment({ bundle = 'embedded' } = {}) {
  const server = await startServer(bundle);
  const profile = await mkdtemp(path.join(tmpdir(), 'qm-pages-'));
  // Chromium makes its singleton socket in a folder of its TMPDIR, and a
  // socket's path has little room: it gets a short folder of its own.
  const sockets = await mkdtemp('/tmp/qm-chromium-');
  const removeFolders = async () => {
    for (const folder of [profile, sockets]) await rm(folder, { recursive: true, force: true });
  };
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      env: { ...process.env, TMPDIR: sockets },
      timeout: 30000,
    });
  } catch (error) {
    await server.close();
    await removeFolders();
    throw error;
  }
  context.setDefaultTimeout(10000);
  // Views not closed yet: a failed test leaves its own open.
  const open = new Set();

  const env = {
    server,
    context,
    url: (p) => server.origin + p,

    // Opens `pagePath` in a new tab; `bridge` is { label, replies } or null.
    async open(
      pagePath,
      {
        bridge = { label: 'main', replies: {} },
        colorScheme = 'light',
        allowProblems = false,
        clock = false,
        userAgent,
        storage,
        expectFailedRequests = () => false,
        viewport,
        bindings = {},
        initScript,
      } = {},
    ) {
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme });
      if (viewport) await page.setViewportSize(viewport);
      if (userAgent) {
        const cdp = await context.newCDPSession(page);
        await cdp.send('Emulation.setUserAgentOverride', { userAgent });
      }
      // A time: a running clock from that moment (true: see below).
      if (typeof clock === 'number') await page.clock.install({ time: clock });
      const problems = [];
      page.on('console', (m) => {
        // failed loads are reported with their address by the handlers below
        if (m.type() === 'error' && !m.text().startsWith('Failed to load resource'))
          problems.push(`console: ${m.text()}`);
      });
      // The browser asks for /favicon.ico by itself; the bundle has none.
      const ownRequest = (url) => new URL(url).pathname === '/favicon.ico';
      page.on('response', (r) => {
        if (r.status() >= 400 && !ownRequest(r.url())) problems.push(`HTTP ${r.status()}: ${r.url()}`);
      });
      page.on('requestfailed', (r) => {
        if (!ownRequest(r.url()) && !expectFailedRequests(r.url())) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
      });
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await page.addInitScript(installPageTest, {
        bridge: bridge !== null,
        label: bridge?.label,
        replies: bridge?.replies ?? {},
        storage: storage ?? null,
      });
      for (const [name, fn] of Object.entries(bindings)) await page.exposeBinding(name, fn);
      if (initScript) await page.addInitScript(...initScript);
      if (clock === true) {
        const time = Date.UTC(2025, 0, 1);
        await page.clock.install({ time });
        // the installed clock runs until paused; pausing ahead of the time
        // it has run meanwhile fires nothing, as no page is loaded yet
        await page.clock.pauseAt(time + 3_600_000);
      }
      let response;
      try {
        response = await page.goto(server.origin + pagePath);
      } catch (error) {
        if (clock !== false) await page.clock.resume().catch(() => {});
        await page.close().catch(() => {});
        throw error;
      }
      const record = () => page.evaluate(() => window.__pageTest.record);
      const view = {
        page,
        response,
        problems,
        record,
        calls: async () => (await record()).calls,
        emit: (event, payload) => page.evaluate(([e, p]) => window.__pageTest.emit(e, p), [event, payload]),
        settle: (command, reply) => page.evaluate(([c, r]) => window.__pageTest.settle(c, r), [command, reply]),
        setReply: (command, reply) => page.evaluate(([c, r]) => window.__pageTest.setReply(c, r), [command, reply]),
        advanceUntil: (state, options) => advanceUntil(view, state, options),
        advanceKeeping: (state, ms, options) => advanceKeeping(view, state, ms, options),
        // Stops a running clock (one opened with a time): from here on only
        // the view's advance calls move it. The page's clock runs on while
        // this is asked, so it stops a second ahead. A busy page can run past
        // that second meanwhile; the pause then refuses to go back but has
        // stopped the clock where it stood, so asking again from there holds.
        async pauseClock() {
          for (let attempt = 1; ; attempt++) {
            const now = await page.evaluate(() => Date.now());
            try {
              await page.clock.pauseAt(now + 1000);
              return;
            } catch (error) {
              if (attempt === 3 || !/Cannot fast-forward to the past/.test(String(error?.message))) throw error;
            }
          }
        },
        // Fails on any policy violation, console error, page error or call
        // without a scripted reply.
        async expectClean() {
          const r = await record();
          assert.deepEqual(r.violations, [], 'policy violations');
          assert.deepEqual(r.unscripted, [], 'commands without a scripted reply');
          assert.deepEqual(problems, [], 'console errors');
        },
        // `check: false` closes without looking at the problems: after a
        // failure, whose own error says more.
        async close({ check = true } = {}) {
          open.delete(view);
          try {
            if (check && !allowProblems) await view.expectClean();
          } finally {
            // The clock belongs to the whole browser context: a paused one
            // would hold the next tab's timers too.
            if (clock !== false) await page.clock.resume().catch(() => {});
            await page.close().catch(() => {});
          }
        },
      };
      open.add(view);
      return view;
    },

    async closeLeftViews() {
      for (const view of [...open]) await view.close({ check: false });
    },

    async close() {
      environments.delete(env);
      await context.close().catch(() => {});
      await server.close();
      await removeFolders();
    },
  };
  environments.add(env);
  return env;
}
