// The welcome and preferences windows in each of the fourteen languages, at
// their smallest width: no English (nor the language switched away from) on
// screen, and no text spilling out of its box.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { CODES } from '../../pages/shell/src/platform/language.js';
import { buildResources } from '../../pages/shell/src/platform/texts.js';
import { startEnvironment } from './harness.mjs';
import { startPeer } from './instance-peer.mjs';
import { T0, openShell, prefsReplies, runningStatus, status, welcomeReplies } from './shell-fixture.mjs';

// The windows' smallest size.
const VIEWPORT = { width: 720, height: 540 };
const PLACEHOLDER = /\{\{\s*[\w.]+\s*\}\}/;

let env;
// Homes found nearby: one to use, one still without an owner.
const peers = [];
const texts = {};
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
  peers.push(await startPeer({ body: { name: 'Quillmar', api: 3 } }));
  peers.push(await startPeer({ body: { name: 'Quillmar', api: 3, ownerClaim: true } }));
  for (const code of CODES) {
    const general = (await import(`../../pages/shell/src/locales/${code}.js`)).default;
    texts[code] = [...buildResources(code, general).values()].map((t) => t.replaceAll(/\{\{\s*device\s*\}\}/g, 'PC'));
  }
});
after(async () => {
  for (const p of peers) await p.close();
  await env?.close();
});

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What on a screen in `code` would be a text of `foreign` instead: its whole
// texts (placeholders matching anything) and its longer fixed pieces, leaving
// out whatever `code` says the same way (names, addresses, commands).
function foreignMatcher(code, foreign) {
  const own = texts[code];
  const whole = [];
  const pieces = new Set();
  for (const text of texts[foreign]) {
    if (own.includes(text)) continue;
    whole.push(new RegExp(`^${text.split(PLACEHOLDER).map(escape).join('[\\s\\S]*?')}$`));
    for (const piece of text.split(PLACEHOLDER).map((p) => p.trim()))
      if (piece.length >= 12 && !own.some((o) => o.includes(piece))) pieces.add(piece);
  }
  return (shown) => whole.some((re) => re.test(shown)) || [...pieces].some((p) => shown.includes(p));
}

// Words that mark an English sentence that came from anywhere, not only from
// the dictionaries; two of them in one text are enough.
const ENGLISH_WORDS = new Set(['the', 'your', 'you', 'this', 'with', 'please', 'from', 'and', 'isn’t', 'can’t', 'don’t', 'won’t', 'it’s', 'have', 'should', 'there']);
const looksEnglish = (shown) => new Set(shown.toLowerCase().match(/[a-z’']+/g)?.filter((w) => ENGLISH_WORDS.has(w.replace("'", '’')))).size >= 2;

// Every text a person meets on the page: visible text, labels read aloud,
// placeholders and titles. A part marked with another language (the
// language list, where each language names itself) is left out.
function screenTexts() {
  const lang = document.documentElement.lang;
  const out = [];
  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const ownLanguage = (el) => (el.closest('[lang]')?.getAttribute('lang') ?? lang) === lang && !el.closest('select');
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue.replace(/\s+/g, ' ').trim();
    const el = node.parentElement;
    if (text && el && shown(el) && ownLanguage(el)) out.push(text);
  }
  for (const el of document.body.querySelectorAll('[aria-label], [placeholder], [title], [alt]'))
    if (shown(el) && ownLanguage(el))
      for (const name of ['aria-label', 'placeholder', 'title', 'alt']) {
        const value = el.getAttribute(name)?.trim();
        if (value) out.push(value);
      }
  return out;
}

// Text outside the box that holds it, text cut off, or anything reaching past
// the window's edges.
function overflows() {
  const out = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  if (document.documentElement.scrollWidth > width + 1) out.push(`the window scrolls sideways (${document.documentElement.scrollWidth} px)`);
  const range = document.createRange();
  for (const el of document.body.querySelectorAll('*')) {
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) || el.closest('.visually-hidden')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.nodeValue.trim());
    if (!own.length) continue;
    const box = el.getBoundingClientRect();
    for (const node of own) {
      range.selectNodeContents(node);
      const r = range.getBoundingClientRect();
      // sideways only: a tight line height lets large type stand a little
      // above and below its line, which is the design
      if (r.left < box.left - 1 || r.right > box.right + 1) out.push(`${name(el)}: “${node.nodeValue.trim()}” leaves its box`);
    }
    const style = getComputedStyle(el);
    if ((style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) || (style.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1))
      out.push(`${name(el)}: its text is cut off`);
    if (box.right > width + 1 || box.left < -1) out.push(`${name(el)}: reaches past the window`);
  }
  return out;
}

// Checks one screen of `view` shown in `code`; `others` are the languages
// that must not show (English always, for every other language).
async function checkScreen(view, code, where, others = []) {
  const { page } = view;
  assert.equal(await page.evaluate(() => document.documentElement.lang), code, `${code} ${where}: the document's language`);
  const foreign = [...new Set([...(code === 'en' ? [] : ['en']), ...others])].filter((c) => c !== code);
  const shown = await page.evaluate(screenTexts);
  const wrong = [];
  for (const other of foreign) {
    const isOther = foreignMatcher(code, other);
    for (const text of shown) if (isOther(text)) wrong.push(`${other}: ${text}`);
  }
  if (code !== 'en') for (const text of shown) if (looksEnglish(text)) wrong.push(`English: ${text}`);
  assert.deepEqual([...new Set(wrong)], [], `${code} ${where}: texts of another language`);
  assert.deepEqual(await page.evaluate(overflows), [], `${code} ${where}: overflowing texts`);
}

async function walkWelcome(code) {
  const view = await openShell(
    env,
    'welcome',
    welcomeReplies({
      discover: { ok: peers.map((p) => ({ server: p.origin, where: 'here' })) },
      tailscale_status: { ok: { state: 'off' } },
      local_server_install: { hold: true },
    }),
    { locale: null, clock: T0, viewport: VIEWPORT },
  );
  // Closed even when the walk fails: its clock, paused below, belongs to the
  // whole browser context and would hold the next window's timers.
  let walked = false;
  try {
    await walkScreens(view, code);
    walked = true;
  } finally {
    await view.close({ check: walked });
  }
}

async function walkScreens(view, code) {
  const { page } = view;
  await page.locator(`label.language[lang="${code}"]`).click();
  await page.waitForFunction((c) => document.documentElement.lang === c && document.querySelector('main').dataset.language === c, code);
  await checkScreen(view, code, 'language');

  await page.locator('section.first button.primary').click();
  await page.waitForSelector('main.screen-choose label[data-choice=here]');
  await checkScreen(view, code, 'place');

  await page.locator('label[data-choice=connect]').click();
  await page.locator('section.choose button.primary').click();
  await page.waitForFunction(() => document.querySelectorAll('main.screen-connect .found-row').length === 2);
  await page.locator('#address').fill('ftp://x');
  await page.locator('form.address-form button.primary').click();
  await page.waitForSelector('.problem');
  await page.waitForSelector('.tailnet-off');
  await checkScreen(view, code, 'connect, with a refused address and a silent server');

  await page.locator('p.footer button.link').click();
  await page.waitForSelector('main.screen-install');
  await checkScreen(view, code, 'install guide');
  await page.locator('.back-link').click();
  await page.waitForSelector('main.screen-connect');
  await page.locator('.back-link').click();
  await page.waitForSelector('main.screen-choose');

  await page.locator('label[data-choice=here]').click();
  await page.locator('section.choose button.primary').click();
  await page.waitForSelector('main.screen-here form');
  await page.locator('form.here-form button.primary').click();
  await page.waitForSelector('.field-error');
  await checkScreen(view, code, 'local install, with both fields refused');

  await page.locator('input[name=name]').fill('Ana');
  await page.locator('input[name=email]').fill('ana@example.com');
  await page.locator('form.here-form button.primary').click();
  await page.waitForSelector('.setup');
  await view.pauseClock();
  await view.emit('local-server://step', { step: 'database', state: 'done' });
  await view.emit('local-server://step', { step: 'start', state: 'active' });
  // the start step shows after the step pacer's gap, the slow line once the
  // view's clock has counted 30 s of it
  await view.advanceUntil('.step.active');
  await view.advanceUntil('.slow', { step: 1000 });
  await checkScreen(view, code, 'setup, with a slow step');

  await view.emit('local-server://step', { step: 'start', state: 'failed' });
  await view.settle('local_server_install', { error: 'start: the runtime did not start' });
  await view.advanceUntil('.step.failed .step-failure');
  await checkScreen(view, code, 'setup, with a failed step');
}

const prefsStatus = runningStatus({
  reach: true,
  publicUrl: 'https://home.tail1234.ts.net',
  usage: true,
  version: '0.3.20',
  backups: {
    nightly: true,
    copyTo: 'D:\\Backups',
    files: [{ path: 'C:\\Users\\ana\\backups\\quillmar-1773234000.tar', at: T0 - 3_600_000 }],
    problem: 'copy',
  },
});
const prefsServers = {
  current: 'http://127.0.0.1:4100',
  servers: ['http://127.0.0.1:4100', 'https://team.example.com', 'https://quillmar.tail1234.ts.net'],
};

test('the welcome flow and every tab of the preferences in each language: its own texts only, all inside their boxes at 720 px', async () => {
  const prefs = await openShell(
    env,
    'prefs',
    prefsReplies({
      local_server_status: { ok: prefsStatus },
      servers_get: { ok: prefsServers },
      app_info: { ok: { version: '0.3.20', os: 'windows', arch: 'x86_64', system: null, graphics: 'ANGLE (Intel, Intel(R) UHD Graphics 620, D3D11)' } },
    }),
    { locale: 'en', viewport: VIEWPORT },
  );
  for (const code of CODES) {
    await walkWelcome(code);
    await prefs.page.locator('button.tab[data-tab=general]').click();
    await prefs.page.selectOption('#language', code);
    await prefs.page.waitForFunction((c) => document.documentElement.lang === c, code);
    for (const tab of ['general', 'servers', 'updates']) {
      await prefs.page.locator(`button.tab[data-tab=${tab}]`).click();
      await prefs.page.waitForSelector(`button.tab.active[data-tab=${tab}]`);
      await checkScreen(prefs, code, `preferences, ${tab}`);
    }
  }
  await prefs.close();
});

test('choosing a language in the preferences changes every text of both windows at once', async () => {
  const prefs = await openShell(env, 'prefs', prefsReplies({ local_server_status: { ok: prefsStatus }, servers_get: { ok: prefsServers } }), {
    locale: 'en',
    viewport: VIEWPORT,
  });
  const welcome = await openShell(env, 'welcome', welcomeReplies({ local_server_status: { ok: status() } }), {
    locale: 'en',
    viewport: VIEWPORT,
  });
  await welcome.page.waitForSelector('main.screen-choose label[data-choice=here]');
  let previous = 'en';
  for (const code of [...CODES.slice(1), 'en']) {
    await prefs.page.selectOption('#language', code);
    for (const view of [prefs, welcome]) await view.page.waitForFunction((c) => document.documentElement.lang === c, code);
    await checkScreen(prefs, code, `preferences, after ${previous}`, [previous]);
    await checkScreen(welcome, code, `welcome, after ${previous}`, [previous]);
    previous = code;
  }
  await welcome.close();
  await prefs.close();
});
