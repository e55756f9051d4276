// The model settings page: fetching model lists and discarding stale ones,
// ticking under the limit of twenty, manual ids, the default model, removing
// a service and the save, against a scripted bridge.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';
import { DEEPSEEK, OLLAMA, EMPTY, open, text, hidden, waitText, status, focused, options, profileButtons, defaultChoices, tick, profile, preset, saveCall } from './model-settings-page.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('fetching lists models to tick and shows refusals as they came', async () => {
  const view = await open(env, {
    model_settings_list_models: [
      { ok: { models: ['deepseek-chat', 'deepseek-v4', '<img src=x onerror="window.__owned=1">'] } },
      { error: '服务拒绝访问模型列表，请确认 API Key 有效。' },
      { error: { status: 500 } },
      { ok: { models: [] } },
    ],
  });
  const { page } = view;
  await page.focus('#fetch-models');
  await page.click('#fetch-models');
  await waitText(view, '#model-list-status', '已获取 3 个模型。');
  const [call] = (await view.calls()).slice(1);
  assert.deepEqual(call, {
    command: 'model_settings_list_models',
    args: { input: { id: 'alt', baseUrl: DEEPSEEK, apiKey: '', clearKey: false } },
  });
  assert.deepEqual(await options(view), [
    ['deepseek-reasoner', true],
    ['deepseek-chat', true],
    ['deepseek-v4', false],
    ['<img src=x onerror="window.__owned=1">', false],
  ]);
  assert.equal(await page.locator('#model-options img').count(), 0);

  await tick(view, 'deepseek-v4');
  assert.equal(await text(view, '#model-selection-status'), '已勾选 3 个模型');
  assert.deepEqual((await profileButtons(view))[0].slice(0, 2), ['DeepSeek', '3 个模型 · 含默认']);

  await page.click('#fetch-models');
  await waitText(view, '#model-list-status', '服务拒绝访问模型列表，请确认 API Key 有效。');
  assert.equal(await page.getAttribute('#model-list-status', 'data-error'), 'true');
  // the names of the previous list stay on offer
  assert.equal((await options(view)).length, 4);
  await page.click('#fetch-models');
  await waitText(view, '#model-list-status', '无法获取模型列表。你可以重试或手动添加模型 ID。');
  await page.click('#fetch-models');
  await waitText(view, '#model-list-status', '服务没有返回模型。你可以手动添加模型 ID。');
  assert.equal(await hidden(view, '#manual-model-field'), false, 'an empty list opens the manual field');
  assert.equal(await page.getAttribute('#toggle-manual-model', 'aria-expanded'), 'true');
  assert.equal(await text(view, '#toggle-manual-model'), '收起手动添加');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await view.close();
});

test('a reply for a lookup that was dropped or left behind is discarded', async () => {
  const rows = [
    { name: 'another service shown', act: (view) => profile(view, 'Ollama').click(), back: (view) => profile(view, 'DeepSeek').click() },
    { name: 'address changed', act: (view) => view.page.fill('#base-url', `${DEEPSEEK}/`) },
    { name: 'key typed', act: (view) => view.page.fill('#api-key', 'sk-other') },
    { name: 'key emptied', act: (view) => view.page.fill('#api-key', '') },
    { name: 'catalog opened', act: (view) => view.page.click('#change-service'), back: (view) => view.page.click('#back-to-service') },
  ];
  const view = await open(env, { model_settings_list_models: { hold: true } });
  const { page } = view;
  for (const [i, row] of rows.entries()) {
    await page.click('#fetch-models');
    await waitText(view, '#fetch-models', '正在获取…');
    assert.equal(await page.getAttribute('#fetch-models', 'aria-disabled'), 'true');
    // a second click while loading sends nothing
    await page.click('#fetch-models', { force: true });
    await row.act(view);
    await view.settle('model_settings_list_models', { ok: { models: ['stale-model'] } });
    await delay(50);
    if (row.back) await row.back(view);
    assert.equal((await options(view)).some(([name]) => name === 'stale-model'), false, row.name);
    assert.equal(await text(view, '#fetch-models'), '获取模型', row.name);
    assert.equal(await text(view, '#model-list-status'), '获取服务的模型列表，或手动添加模型 ID。', row.name);
    assert.equal((await view.calls()).filter((c) => c.command === 'model_settings_list_models').length, i + 1, row.name);
  }
  await view.close();
});

test('at most twenty models are ticked over all services', async () => {
  const many = (count, service, base) =>
    Array.from({ length: count }, (_, i) => ({ id: `${service}-${i}`, baseUrl: base, model: `m${i}`, hasKey: false, serviceId: `${service}-0` }));
  const full = { profiles: [...many(12, 'a', OLLAMA), ...many(8, 'b', 'http://127.0.0.1:1234/v1')], defaultId: 'a-0' };
  const view = await open(env, { model_settings_get: { ok: full }, model_settings_list_models: { ok: { models: ['extra'] } } });
  const { page } = view;
  assert.equal(await text(view, '#add'), '最多可配置 20 个模型');
  assert.equal(await page.isDisabled('#add'), true);

  await page.click('#fetch-models');
  await waitText(view, '#model-list-status', '已获取 1 个模型。');
  await tick(view, 'extra');
  assert.deepEqual(await status(view), { text: '最多可配置 20 个模型，请先取消勾选其他模型。', error: true });
  assert.deepEqual((await options(view)).at(-1), ['extra', false]);

  // the manual path obeys the same limit
  await page.click('#toggle-manual-model');
  await page.fill('#model', 'typed-model');
  await page.press('#model', 'Enter');
  assert.deepEqual(await status(view), { text: '最多可配置 20 个模型，请先取消勾选其他模型。', error: true });
  assert.equal(await page.inputValue('#model'), 'typed-model');

  // one free place: the 20th tick is taken and the limit shows again
  await tick(view, 'm3');
  assert.equal(await text(view, '#add'), '添加服务');
  assert.equal(await page.isDisabled('#add'), false);
  await tick(view, 'extra');
  assert.deepEqual(await status(view), { text: '', error: false });
  assert.equal(await text(view, '#add'), '最多可配置 20 个模型');
  assert.deepEqual((await options(view)).at(-1), ['extra', true]);
  await view.close();
});

test('the default follows the ticked models', async () => {
  const view = await open(env, {}, {});
  const { page } = view;
  const selected = () => page.evaluate(() => document.getElementById('default-model').value);
  assert.equal(await selected(), 'main');
  // unticking the default empties the choice while two others stay
  await tick(view, 'deepseek-chat');
  assert.equal(await selected(), '');
  assert.deepEqual((await profileButtons(view)).map(([, summary]) => summary), ['1 个模型', '1 个模型']);
  // one left: it becomes the default by itself
  await tick(view, 'deepseek-reasoner');
  assert.equal(await selected(), 'local');
  assert.equal(await hidden(view, '#default-model-field'), false);
  await tick(view, 'deepseek-reasoner');
  assert.equal(await selected(), 'local', 'a valid choice stays');
  await page.selectOption('#default-model', 'alt');
  assert.deepEqual((await profileButtons(view)).map(([, summary]) => summary), ['1 个模型 · 含默认', '1 个模型']);
  await view.close();
});

test('manual model ids are limited to 256 bytes and Enter adds only outside a composition', async () => {
  const view = await open(env, { model_settings_get: { ok: EMPTY } });
  const { page } = view;
  await preset(view, 'LM Studio').click();
  await page.click('#toggle-manual-model');

  await page.fill('#model', '模'.repeat(86));
  assert.equal((await page.inputValue('#model')).length, 86, 'the field lets 258 bytes through');
  await page.click('#add-manual-model');
  assert.deepEqual(await status(view), { text: '请填写有效的模型 ID。', error: true });
  assert.equal(await page.getAttribute('#model', 'aria-invalid'), 'true');
  assert.deepEqual(await options(view), []);

  await page.fill('#model', '   ');
  await page.click('#add-manual-model');
  assert.deepEqual(await status(view), { text: '请填写有效的模型 ID。', error: true });

  await page.fill('#model', '模'.repeat(85));
  await page.click('#add-manual-model');
  assert.deepEqual(await options(view), [['模'.repeat(85), true]]);
  assert.equal(await page.getAttribute('#model', 'aria-invalid'), null);

  // Enter during an input method composition adds nothing and submits nothing
  await page.fill('#model', 'qwen');
  await page.evaluate(() => {
    const field = document.getElementById('model');
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
  });
  assert.equal((await options(view)).length, 1);
  await page.press('#model', 'Enter');
  assert.deepEqual(await options(view), [['模'.repeat(85), true], ['qwen', true]]);
  assert.equal(await page.inputValue('#model'), '');
  // the same name again ticks the one there is
  await tick(view, 'qwen');
  await page.fill('#model', ' qwen ');
  await page.press('#model', 'Enter');
  assert.deepEqual(await options(view), [['模'.repeat(85), true], ['qwen', true]]);
  assert.deepEqual(await view.calls(), [{ command: 'model_settings_get' }]);
  await view.close();
});

test('saving checks every service in order and shows the first problem where it is', async () => {
  const view = await open(env, { model_settings_save: { hold: true } });
  const { page } = view;

  // a manual id typed but not added in another service
  await profile(view, 'Ollama').click();
  await page.click('#toggle-manual-model');
  await page.fill('#model', 'forgotten');
  await profile(view, 'DeepSeek').click();
  await page.click('#save');
  assert.equal(await text(view, '#selected-service-title'), 'Ollama');
  assert.deepEqual(await status(view), { text: '请添加已填写的模型 ID，或清空后再保存。', error: true });
  assert.equal(await focused(view), 'model');
  await page.fill('#model', '');

  // a service without a ticked model
  await tick(view, 'qwen3:8b');
  await profile(view, 'DeepSeek').click();
  await page.click('#save');
  assert.equal(await text(view, '#selected-service-title'), 'Ollama');
  assert.deepEqual(await status(view), { text: '请勾选至少一个有效模型，或手动添加模型 ID。', error: true });
  assert.equal(await focused(view), 'fetch-models');
  await tick(view, 'qwen3:8b');

  // a new service without a preset
  await page.click('#add');
  await profile(view, 'DeepSeek').click();
  await page.click('#save');
  assert.equal(await hidden(view, '#providers'), false);
  assert.equal(await focused(view), 'provider-search');
  assert.equal(await page.getAttribute('#provider-search', 'aria-invalid'), 'true');
  await preset(view, '自定义服务').click();
  await page.click('#save');
  assert.deepEqual(await status(view), {
    text: '请填写完整的 HTTP 或 HTTPS 地址，地址不能包含账号、密码、查询参数或片段。',
    error: true,
  });
  assert.equal(await focused(view), 'base-url');
  await page.click('#remove');
  assert.equal(await text(view, '#status'), '已取消添加服务。');

  // no default model
  await tick(view, 'deepseek-chat');
  await page.click('#save');
  assert.deepEqual(await status(view), { text: '请选择一个本机默认模型。', error: true });
  assert.equal(await focused(view), 'default-model');
  await page.selectOption('#default-model', 'local');
  assert.deepEqual(await status(view), { text: '', error: false });

  assert.deepEqual(await view.calls(), [{ command: 'model_settings_get' }], 'nothing saved while a problem stands');
  const call = await saveCall(view);
  assert.deepEqual(call.args.input.defaultId, 'local');
  assert.deepEqual(call.args.input.services[0].models, [{ id: 'alt', model: 'deepseek-reasoner' }]);
  await view.close();
});

test('a save in flight disables everything; a refusal gives the edit back', async () => {
  const view = await open(env, { model_settings_save: { hold: true } });
  const { page } = view;
  await page.click('#save');
  await waitText(view, '#status', '正在保存模型配置…');
  const controls = () =>
    page.evaluate(() => {
      const off = (el) => el.disabled || el.matches(':disabled');
      return {
        fields: off(document.getElementById('model-fields')),
        save: off(document.getElementById('save')),
        add: off(document.getElementById('add')),
        remove: off(document.getElementById('remove')),
        select: off(document.getElementById('default-model')),
        profiles: [...document.querySelectorAll('#profiles button')].every(off),
        fetch: document.getElementById('fetch-models').getAttribute('aria-disabled'),
      };
    });
  assert.deepEqual(await controls(), { fields: true, save: true, add: true, remove: true, select: true, profiles: true, fetch: 'true' });
  // a second submit while saving sends nothing
  await page.evaluate(() => document.getElementById('model-form').requestSubmit());
  assert.equal((await view.calls()).filter((c) => c.command === 'model_settings_save').length, 1);

  await view.settle('model_settings_save', { error: '请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。' });
  await waitText(view, '#status', '请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。');
  assert.deepEqual(await status(view), { text: '请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。', error: true });
  assert.deepEqual(await controls(), { fields: false, save: false, add: false, remove: false, select: false, profiles: false, fetch: null });
  assert.equal(await focused(view), 'save');

  await view.setReply('model_settings_save', { error: { broken: true } });
  await page.click('#save');
  await waitText(view, '#status', '保存失败，请重试。');

  // success: the page stays saving until the window closes
  await view.setReply('model_settings_save', { ok: null });
  await page.click('#save');
  await waitText(view, '#status', '正在保存模型配置…');
  await delay(50);
  assert.equal(await text(view, '#status'), '正在保存模型配置…');
  assert.deepEqual(await controls(), { fields: true, save: true, add: true, remove: true, select: true, profiles: true, fetch: 'true' });
  await view.close();
});

test('removing a stored service says it takes effect on save', async () => {
  const view = await open(env, { model_settings_save: { hold: true } });
  const { page } = view;
  await page.click('#remove');
  assert.equal(await text(view, '#status'), '已移除此服务，保存后生效。');
  assert.equal(await text(view, '#selected-service-title'), 'Ollama');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('profile')), true);
  // the only model left becomes the default
  const call = await saveCall(view);
  assert.deepEqual(call.args.input, {
    services: [{ baseUrl: OLLAMA, apiKey: '', clearKey: false, credentialProfileId: 'local', models: [{ id: 'local', model: 'qwen3:8b' }] }],
    defaultId: 'local',
  });
  await view.close();
});

test('stored names are shown as text only', async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  const stored = { profiles: [{ id: 'x', baseUrl: 'https://evil.example/v1', model: hostile, hasKey: true, serviceId: 'x' }], defaultId: 'x' };
  const view = await open(env, { model_settings_get: { ok: stored } });
  assert.deepEqual(await options(view), [[hostile, true]]);
  assert.deepEqual(await defaultChoices(view), [
    ['', '选择默认模型', false],
    ['x', `${hostile} · evil.example`, true],
  ]);
  assert.equal(await text(view, '#selected-service-title'), '自定义服务');
  assert.equal(await view.page.locator('img').count(), 0);
  assert.equal(await view.page.evaluate(() => window.__owned), undefined);
  await view.close();
});
