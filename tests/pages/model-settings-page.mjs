// What the model settings page tests share: stored services as
// model_settings_get sends them, and readers of what the page shows.
export const DEEPSEEK = 'https://api.deepseek.com/v1';
export const OLLAMA = 'http://127.0.0.1:11434/v1';

export const STORED = {
  profiles: [
    { id: 'alt', baseUrl: DEEPSEEK, model: 'deepseek-reasoner', hasKey: true, serviceId: 'alt' },
    { id: 'main', baseUrl: DEEPSEEK, model: 'deepseek-chat', hasKey: true, serviceId: 'alt' },
    { id: 'local', baseUrl: OLLAMA, model: 'qwen3:8b', hasKey: false, serviceId: 'local' },
  ],
  defaultId: 'main',
};
export const EMPTY = { profiles: [], defaultId: null };

export async function open(env, replies = {}, options = {}) {
  const view = await env.open('/model-settings.html', {
    bridge: { label: 'model-settings', replies: { model_settings_get: { ok: STORED }, ...replies } },
    ...options,
  });
  await view.page.waitForFunction(() => !document.getElementById('model-form').hidden || !document.getElementById('retry').hidden);
  return view;
}

export const text = (view, selector) => view.page.evaluate((s) => document.querySelector(s).textContent, selector);
export const hidden = (view, selector) => view.page.evaluate((s) => document.querySelector(s).closest('[hidden]') !== null, selector);
export const waitText = (view, selector, expected) =>
  view.page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected]);
export const status = (view) =>
  view.page.evaluate(() => {
    const s = document.getElementById('status');
    return { text: s.textContent, error: s.dataset.error === 'true' };
  });
export const focused = (view) => view.page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);

// The check boxes of the model picker: name and ticked state.
export const options = (view) =>
  view.page.$$eval('#model-options li', (items) => items.map((li) => [li.textContent, li.querySelector('input').checked]));
export const profileButtons = (view) =>
  view.page.$$eval('#profiles button', (buttons) =>
    buttons.map((b) => [b.querySelector('.profile-label').textContent, b.querySelector('.profile-summary').textContent, b.getAttribute('aria-current')]),
  );
export const defaultChoices = (view) =>
  view.page.$$eval('#default-model option', (list) => list.map((o) => [o.value, o.textContent, o.selected]));
export const tick = (view, name) => view.page.locator('#model-options li', { hasText: name }).locator('input').click();
export const profile = (view, label) => view.page.locator('#profiles button', { hasText: label });
export const preset = (view, label) => view.page.getByRole('button', { name: label, exact: true });

export async function saveCall(view) {
  await view.page.click('#save');
  await view.page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'model_settings_save'));
  return (await view.calls()).find((c) => c.command === 'model_settings_save');
}

