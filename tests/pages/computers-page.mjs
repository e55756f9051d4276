// What the computers page tests share: records as computers_get sends them,
// the scripted replies of a quiet page, and readers of what the page shows.
// Every page runs on Playwright's controlled clock, so the 1500 ms reads
// happen only when a test moves the clock.
import { setTimeout as delay } from 'node:timers/promises';

import { until } from './harness.mjs';

export const HOME = 'a1'.repeat(16);
export const OTHER = 'b2'.repeat(16);

export const record = (overrides = {}) => ({
  registrationId: HOME,
  origin: 'https://home.example',
  homeInstanceId: HOME,
  connectorId: 'c3'.repeat(16),
  name: '书房电脑',
  state: 'online',
  secretStorage: 'keychain',
  enabled: true,
  capabilitiesReady: false,
  browserShare: 'idle',
  desktopShare: 'idle',
  ...overrides,
});
export const listOf = (computers, autoPairing = null) => ({ ok: { computers, autoPairing } });

export const baseReplies = (overrides = {}) => ({
  task_browser_enabled: { ok: null },
  pair_link_take: { ok: null },
  computers_get: listOf([record()]),
  ...overrides,
});

export const READ = [{ command: 'pair_link_take' }, { command: 'computers_get' }];

// Opens the page and waits for its first read to end (or, with
// { firstRead: false }, only to be sent).
export async function open(env, replies, { firstRead = true, ...options } = {}) {
  const view = await env.open('/computers.html', {
    bridge: { label: 'computers', replies: baseReplies(replies) },
    clock: true,
    ...options,
  });
  if (firstRead)
    await until(view, () => document.querySelector('#connections').textContent !== '正在读取本机连接…' || document.querySelector('#status').textContent !== '');
  else await until(view, () => window.__pageTest.record.calls.some((c) => c.command === 'computers_get'));
  return view;
}

export async function callsSettle(view, count) {
  await until(view, (n) => window.__pageTest.record.calls.length >= n, count);
  // a little more time for anything that should not happen
  await delay(50);
  return view.calls();
}

export const text = (view, selector) => view.page.evaluate((s) => document.querySelector(s).textContent, selector);
export const hidden = (view, selector) => view.page.evaluate((s) => document.querySelector(s).hidden, selector);
export const waitText = (view, selector, expected) =>
  until(view, ([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected]);

// What a card shows: heading, badge, its text lines and its buttons.
export const cards = (view) =>
  view.page.$$eval('#connections article', (articles) =>
    articles.map((a) => ({
      heading: a.querySelector('h3').textContent,
      badge: a.querySelector('.badge').textContent,
      lines: [...a.querySelectorAll('p')].map((p) => p.textContent),
      buttons: [...a.querySelectorAll('button')].map((b) => (b.disabled ? `[${b.textContent}]` : b.textContent)),
    })),
  );

export const cardButton = (view, index, label) =>
  view.page.locator('#connections article').nth(index).getByRole('button', { name: label, exact: true });

export const PREVIEW = { previewId: 'p4'.repeat(16), origin: 'https://home.example', homeInstanceId: HOME, expiresIn: 300 };
