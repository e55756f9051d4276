// The stylesheet shared by the versions and enrollment pages, on a test page
// that uses its building blocks.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'fixture' });
});
after(async () => {
  await env?.close();
});

const rgb = (hex) => {
  const full = hex.length === 4 ? [...hex.slice(1)].map((c) => c + c).join('') : hex.slice(1);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
};

const tokens = {
  light: { bg: '#f7f8fa', panel: '#fff', text: '#20222a', line: '#dfe2e9', accent: '#5549bc', onAccent: '#fff', red: '#ae252a' },
  dark: { bg: '#17181b', panel: '#222429', text: '#f1f2f6', line: '#40434c', accent: '#c0b7ff', onAccent: '#25203c', red: '#ffb6b6' },
};

const look = (page) =>
  page.evaluate(() => {
    const s = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      bg: s('body').backgroundColor,
      panel: s('section').backgroundColor,
      text: s('body').color,
      line: s('section').borderTopColor,
      accent: s('#primary').backgroundColor,
      onAccent: s('#primary').color,
      red: s('#error').color,
      secondary: s('#secondary').backgroundColor,
      radius: s('section').borderTopLeftRadius,
      buttonWeight: s('#primary').fontWeight,
      disabledOpacity: s('#disabled').opacity,
      hidden: s('#hidden').display,
      mainWidth: s('main').maxWidth,
      mainPadding: s('main').paddingLeft,
    };
  });

test('takes every colour from the light or dark token', async () => {
  for (const scheme of ['light', 'dark']) {
    const view = await env.open('/test/version-manager.html', { colorScheme: scheme });
    const got = await look(view.page);
    for (const [name, hex] of Object.entries(tokens[scheme])) assert.equal(got[name], rgb(hex), `${scheme} ${name}`);
    assert.equal(got.secondary, rgb(tokens[scheme].panel), `${scheme} secondary button`);
    assert.deepEqual(
      [got.radius, got.buttonWeight, got.disabledOpacity, got.hidden, got.mainWidth, got.mainPadding],
      ['14px', '650', '0.55', 'none', '720px', '28px'],
    );
    await view.close();
  }
});

test('narrows its side space on small windows', async () => {
  const view = await env.open('/test/version-manager.html');
  await view.page.setViewportSize({ width: 520, height: 600 });
  const got = await look(view.page);
  assert.equal(got.mainPadding, '16px');
  await view.close();
});
