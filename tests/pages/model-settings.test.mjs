// The model settings page: loading the stored services, the catalog of
// presets, addresses and keys, against a scripted bridge. No model service
// is ever contacted: the presets' addresses are only data here.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { computedStyles, startEnvironment } from './harness.mjs';
import { DEEPSEEK, OLLAMA, STORED, EMPTY, open, text, hidden, waitText, status, focused, options, profileButtons, defaultChoices, preset, saveCall } from './model-settings-page.mjs';

// The stored DeepSeek service's two models as a save sends them back.
const DEEPSEEK_MODELS = [
  { id: 'alt', model: 'deepseek-reasoner' },
  { id: 'main', model: 'deepseek-chat' },
];

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  await env?.close();
});

test('loads the stored services grouped as the native side grouped them', async () => {
  const view = await open(env, { model_settings_save: { hold: true } });
  const { page, response } = view;
  assert.match(response.headers()['content-security-policy'], /script-src 'self' 'sha256-/);
  assert.equal(await page.title(), '配置模型');
  assert.equal(await text(view, 'h1'), '配置模型');
  assert.equal(await text(view, '.intro'), '每个服务只需填写一次地址和 API Key，就可以添加多个模型。');
  assert.equal(await hidden(view, '#loading'), true);
  assert.deepEqual(await view.calls(), [{ command: 'model_settings_get' }]);

  // the service of the default model comes first on screen
  assert.equal(await text(view, '#selected-service-title'), 'DeepSeek');
  assert.equal(await page.inputValue('#base-url'), DEEPSEEK);
  assert.equal(await page.inputValue('#api-key'), '', 'a stored key never reaches the page');
  assert.deepEqual(await options(view), [
    ['deepseek-reasoner', true],
    ['deepseek-chat', true],
  ]);
  assert.equal(await text(view, '#model-selection-status'), '已勾选 2 个模型');
  assert.deepEqual(await profileButtons(view), [
    ['DeepSeek', '2 个模型 · 含默认', 'true'],
    ['Ollama', '1 个模型', null],
  ]);
  assert.deepEqual(await defaultChoices(view), [
    ['', '选择默认模型', false],
    ['alt', 'deepseek-reasoner · DeepSeek', false],
    ['main', 'deepseek-chat · DeepSeek', true],
    ['local', 'qwen3:8b · Ollama', false],
  ]);
  assert.equal(await text(view, '#key-state'), '此服务已有密钥。填写新密钥可替换。');
  assert.equal(await page.getAttribute('#api-key', 'placeholder'), '留空保留已保存的密钥');
  assert.equal(await page.getAttribute('#api-key', 'aria-required'), null);
  assert.equal(await hidden(view, '#clear-key-label'), true, 'no clearing for a cloud key');
  assert.equal(await text(view, '#remove'), '移除此服务');
  assert.equal(await text(view, '#add'), '添加服务');
  assert.equal(await text(view, '#model-list-status'), '获取服务的模型列表，或手动添加模型 ID。');

  // saving what was shown sends every service with its reusable key id
  const call = await saveCall(view);
  assert.deepEqual(call.args, {
    input: {
      services: [
        {
          baseUrl: DEEPSEEK,
          apiKey: '',
          clearKey: false,
          credentialProfileId: 'alt',
          models: DEEPSEEK_MODELS,
        },
        { baseUrl: OLLAMA, apiKey: '', clearKey: false, credentialProfileId: 'local', models: [{ id: 'local', model: 'qwen3:8b' }] },
      ],
      defaultId: 'main',
    },
  });
  await view.close();
});

test('a refused load offers a new read', async () => {
  const view = await open(env, { model_settings_get: [{ error: '无法读取 model.env' }, { ok: STORED }] });
  assert.equal(await text(view, '#loading'), '暂时无法读取模型配置。');
  assert.equal(await hidden(view, '#retry'), false);
  assert.equal(await hidden(view, '#model-form'), true);
  await view.page.click('#retry');
  await view.page.waitForFunction(() => !document.getElementById('model-form').hidden);
  assert.equal(await hidden(view, '#retry'), true);
  assert.equal(await text(view, '#selected-service-title'), 'DeepSeek');
  await view.close();

  const outside = await env.open('/model-settings.html', { bridge: null });
  await outside.page.waitForFunction(() => !document.getElementById('retry').hidden);
  assert.equal(await text(outside, '#loading'), '暂时无法读取模型配置。');
  await outside.close();
});

test('without stored services one new service starts in the catalog', async () => {
  const view = await open(env, { model_settings_get: { ok: EMPTY }, model_settings_save: { hold: true } });
  const { page } = view;
  assert.equal(await hidden(view, '#providers'), false);
  assert.equal(await hidden(view, '#model-fields'), true);
  assert.equal(await hidden(view, 'footer'), true);
  assert.equal(await hidden(view, '#saved-models'), true);
  assert.equal(await hidden(view, '#back-to-service'), true);
  // preset buttons: label, and the host of their address as hint
  const presets = await page.$$eval('.preset', (list) =>
    list.map((b) => [b.closest('[id$="-presets"]').id, b.getAttribute('aria-label'), b.querySelector('.preset-hint').textContent]),
  );
  assert.deepEqual(
    presets.map(([box, label]) => [box, label]),
    [
      ['custom-presets', '自定义服务'],
      ['cloud-presets', 'OpenAI'],
      ['cloud-presets', 'DeepSeek'],
      ['cloud-presets', '小米 MiMo'],
      ['cloud-presets', '小米 MiMo Token Plan'],
      ['local-presets', 'Ollama'],
      ['local-presets', 'LM Studio'],
      ['local-presets', 'oMLX'],
    ],
  );
  assert.equal(presets[0][2], '手动填写兼容 OpenAI 的地址');
  assert.deepEqual(presets.slice(5).map((p) => p[2]), ['127.0.0.1:11434', '127.0.0.1:1234', '127.0.0.1:8000']);
  for (const [, , hint] of presets.slice(1, 5)) assert.match(hint, /^[a-z0-9.-]+\.[a-z]+$/, 'cloud presets name their https host');

  await preset(view, 'Ollama').click();
  assert.equal(await hidden(view, '#providers'), true);
  assert.equal(await text(view, '#selected-service-title'), 'Ollama');
  assert.equal(await focused(view), 'selected-service-title');
  assert.equal(await page.inputValue('#base-url'), OLLAMA);
  assert.equal(await page.getAttribute('#api-key', 'placeholder'), '无需鉴权时可留空');
  assert.equal(await page.getAttribute('#api-key', 'aria-required'), null);
  assert.equal(await text(view, '#key-state'), '');
  assert.equal(await hidden(view, '#model-actions'), true, 'nothing to remove with one service');

  await page.click('#toggle-manual-model');
  assert.equal(await focused(view), 'model');
  await page.fill('#model', ' llama3.2 ');
  await page.click('#add-manual-model');
  assert.deepEqual(await options(view), [['llama3.2', true]]);
  assert.equal(await focused(view), 'model');
  // exactly one ticked model is the default without a choice
  const [[, placeholder], [defaultValue, defaultText, chosen]] = await defaultChoices(view);
  assert.deepEqual([placeholder, defaultText, chosen], ['选择默认模型', 'llama3.2 · Ollama', true]);
  assert.match(defaultValue, /^[0-9a-f]{24}$/);

  // a second service shows the list of services
  await page.click('#add');
  assert.equal(await hidden(view, '#saved-models'), false);
  assert.equal(await focused(view), 'provider-search');
  assert.deepEqual(await profileButtons(view), [
    ['Ollama', '1 个模型 · 含默认', null],
    ['新服务', '0 个模型', 'true'],
  ]);
  assert.equal(await text(view, '#remove'), '取消添加');
  await preset(view, 'Ollama').click();
  // two services of one preset are told apart by number, in id order
  const numbered = await page.$$eval('#profiles button', (buttons) =>
    buttons.map((b) => [b.dataset.id, b.querySelector('.profile-label').textContent]).sort(([a], [b]) => a.localeCompare(b)),
  );
  assert.deepEqual(numbered.map(([, label]) => label), ['配置 1 · Ollama', '配置 2 · Ollama']);
  await page.click('#remove');
  assert.equal(await text(view, '#status'), '已取消添加服务。');
  assert.deepEqual(await profileButtons(view), [['Ollama', '1 个模型 · 含默认', 'true']]);
  assert.equal(await hidden(view, '#saved-models'), true);

  const call = await saveCall(view);
  const [service] = call.args.input.services;
  assert.deepEqual(call.args.input, {
    services: [{ baseUrl: OLLAMA, apiKey: '', clearKey: false, credentialProfileId: null, models: [{ id: defaultValue, model: 'llama3.2' }] }],
    defaultId: defaultValue,
  });
  assert.equal(service.models.length, 1);
  await view.close();
});

test('the catalog filters presets by normalised text and by group', async () => {
  const view = await open(env, { model_settings_get: { ok: EMPTY } });
  const { page } = view;
  const visible = () => page.$$eval('.preset', (list) => list.filter((b) => !b.hidden).map((b) => b.getAttribute('aria-label')));
  const groups = () =>
    page.evaluate(() => ['cloud-group', 'local-group', 'provider-empty'].map((id) => document.getElementById(id).hidden));
  const rows = [
    { query: '', filter: 'all', shown: ['自定义服务', 'OpenAI', 'DeepSeek', '小米 MiMo', '小米 MiMo Token Plan', 'Ollama', 'LM Studio', 'oMLX'], hidden: [false, false, true] },
    { query: 'ＯＬＬＡＭＡ', filter: 'all', shown: ['自定义服务', 'Ollama'], hidden: [true, false, true] },
    { query: '深度 求索', filter: 'all', shown: ['自定义服务', 'DeepSeek'], hidden: [false, true, true] },
    { query: 'localhost', filter: 'all', shown: ['自定义服务', 'Ollama', 'LM Studio', 'oMLX'], hidden: [true, false, true] },
    { query: '米莫', filter: 'all', shown: ['自定义服务', '小米 MiMo', '小米 MiMo Token Plan'], hidden: [false, true, true] },
    { query: '11434', filter: 'all', shown: ['自定义服务', 'Ollama'], hidden: [true, false, true] },
    { query: '', filter: 'local', shown: ['自定义服务', 'Ollama', 'LM Studio', 'oMLX'], hidden: [true, false, true] },
    { query: 'gpt', filter: 'local', shown: ['自定义服务'], hidden: [true, true, false] },
    { query: 'nothing like it', filter: 'all', shown: ['自定义服务'], hidden: [true, true, false] },
  ];
  const filterLabel = { all: '全部', cloud: '云端', local: '本机' };
  for (const row of rows) {
    await page.click(`[data-filter="${row.filter}"]`);
    await page.fill('#provider-search', row.query);
    assert.deepEqual(await visible(), row.shown, `${row.filter} ${row.query}`);
    assert.deepEqual(await groups(), row.hidden, `${row.filter} ${row.query}`);
    const pressed = await page.$$eval('[data-filter]', (list) => list.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent));
    assert.deepEqual(pressed, [filterLabel[row.filter]]);
  }
  // Enter in the search field does nothing, its default action included
  const cancelled = await page.evaluate(() => {
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    document.getElementById('provider-search').dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(cancelled, true);
  await page.press('#provider-search', 'Enter');
  await delay(50);
  assert.deepEqual(await view.calls(), [{ command: 'model_settings_get' }]);
  assert.equal(await hidden(view, '#providers'), false);
  await view.close();
});

test('a stored key is offered only to its own origin, and a typed key is dropped when the origin moves', async () => {
  const view = await open(env, { model_settings_save: [{ error: '保存失败' }, { hold: true }] });
  const { page } = view;
  const keyField = () =>
    page.evaluate(() => {
      const key = document.getElementById('api-key');
      return [document.getElementById('key-state').textContent, key.placeholder, key.getAttribute('aria-required')];
    });
  const keepable = ['此服务已有密钥。填写新密钥可替换。', '留空保留已保存的密钥', null];

  await page.fill('#api-key', 'sk-typed');
  await page.fill('#base-url', 'https://api.deepseek.com/beta');
  assert.equal(await page.inputValue('#api-key'), 'sk-typed', 'same origin keeps the typed key');
  assert.deepEqual(await keyField(), keepable);

  await page.fill('#base-url', 'https://api.deepseek.example/v1');
  assert.equal(await page.inputValue('#api-key'), '');
  assert.deepEqual(await status(view), { text: '服务地址已变更，请重新填写 API Key。', error: false });
  assert.deepEqual(await keyField(), ['服务地址已变更。旧密钥不会发送到新地址。', '填写此服务的 API Key', 'true']);
  // with nothing typed, the service can be neither probed nor saved
  await page.click('#fetch-models');
  assert.deepEqual(await status(view), { text: '请填写此服务的 API Key。', error: true });
  assert.equal(await focused(view), 'api-key');
  assert.equal(await page.getAttribute('#api-key', 'aria-invalid'), 'true');
  await page.click('#save');
  assert.deepEqual(await status(view), { text: '请填写此服务的 API Key。', error: true });

  // back at the stored origin the stored key is reused again
  await page.fill('#base-url', `  ${DEEPSEEK}/  `);
  assert.deepEqual(await keyField(), keepable);
  assert.equal(await page.getAttribute('#api-key', 'aria-invalid'), 'true', 'typing the address leaves the key mark');
  const back = await saveCall(view);
  assert.deepEqual(back.args.input.services[0], {
    baseUrl: `${DEEPSEEK}/`,
    apiKey: '',
    clearKey: false,
    credentialProfileId: 'alt',
    models: DEEPSEEK_MODELS,
  });
  await waitText(view, '#status', '保存失败');

  await page.fill('#base-url', 'https://api.deepseek.example/v1');
  await page.fill('#api-key', 'sk-new');
  assert.equal(await page.getAttribute('#api-key', 'aria-invalid'), null);
  assert.deepEqual(await status(view), { text: '', error: false });
  await page.click('#save');
  await page.waitForFunction(() => window.__pageTest.record.calls.filter((c) => c.command === 'model_settings_save').length === 2);
  const moved = (await view.calls()).at(-1);
  assert.deepEqual(moved.args.input.services[0], {
    baseUrl: 'https://api.deepseek.example/v1',
    apiKey: 'sk-new',
    clearKey: false,
    credentialProfileId: null,
    models: DEEPSEEK_MODELS,
  });
  await view.close();
});

test('addresses decide between a refusal, a required key and a keyless probe', async () => {
  const addressProblem = '请填写完整的 HTTP 或 HTTPS 地址，地址不能包含账号、密码、查询参数或片段。';
  const keyProblem = '请填写此服务的 API Key。';
  const rows = [
    ['http://localhost:11434/v1', null],
    ['HTTP://LOCALHOST:11434/v1', null],
    ['http://127.0.0.1/v1', null],
    ['https://127.0.0.1:65535', null],
    ['http://localhost:99999/v1', addressProblem],
    ['http://me@localhost:11434/v1', addressProblem],
    ['http://localhost:/v1', addressProblem],
    ['http://localhost:11434/v1?', addressProblem],
    ['http://localhost:11434/v1#models', addressProblem],
    ['http://localhost:11434/v1/%zz', addressProblem],
    ['http://local host/v1', addressProblem],
    ['ftp://localhost/v1', addressProblem],
    ['localhost:11434/v1', addressProblem],
    ['http://localhost:080/v1', keyProblem],
    ['http://localhost:0/v1', keyProblem],
    ['http://[::1]:11434/v1', keyProblem],
    ['http://127.0.0.2:11434/v1', keyProblem],
    ['http://localhost:11434/v%41', keyProblem],
    ['https://models.example/v1', keyProblem],
  ];
  const view = await open(env, { model_settings_get: { ok: EMPTY }, model_settings_list_models: { ok: { models: [] } } });
  const { page } = view;
  await preset(view, '自定义服务').click();
  let probes = 0;
  for (const [address, problem] of rows) {
    await page.fill('#base-url', address);
    await page.click('#fetch-models');
    if (problem) {
      assert.deepEqual(await status(view), { text: problem, error: true }, address);
      assert.equal(await focused(view), problem === keyProblem ? 'api-key' : 'base-url', address);
    } else {
      probes += 1;
      await page.waitForFunction((n) => window.__pageTest.record.calls.length === n + 1, probes);
      const call = (await view.calls()).at(-1);
      assert.equal(call.command, 'model_settings_list_models');
      assert.deepEqual({ ...call.args.input, id: 'x' }, { id: 'x', baseUrl: address, apiKey: '', clearKey: false }, address);
      await waitText(view, '#model-list-status', '服务没有返回模型。你可以手动添加模型 ID。');
    }
  }
  assert.equal((await view.calls()).length, probes + 1, 'nothing sent while a problem stands');
  await view.close();
});

test('choosing a preset of another origin forgets models and the typed key; the same origin keeps them', async () => {
  const view = await open(env, { model_settings_get: { ok: EMPTY } });
  const { page } = view;
  await preset(view, '自定义服务').click();
  assert.equal(await page.inputValue('#base-url'), '');
  await page.fill('#base-url', 'http://127.0.0.1:1234');
  await page.fill('#api-key', 'lm-key');
  await page.click('#toggle-manual-model');
  await page.fill('#model', 'kept-model');
  await page.click('#add-manual-model');

  await page.click('#change-service');
  assert.equal(await focused(view), 'provider-search');
  assert.equal(await hidden(view, '#back-to-service'), false);
  await preset(view, 'LM Studio').click();
  assert.equal(await page.inputValue('#base-url'), 'http://127.0.0.1:1234/v1');
  assert.equal(await page.inputValue('#api-key'), 'lm-key');
  assert.deepEqual(await options(view), [['kept-model', true]]);

  await page.click('#change-service');
  await preset(view, 'OpenAI').click();
  assert.equal(await page.inputValue('#api-key'), '');
  assert.deepEqual(await options(view), []);
  assert.equal(await hidden(view, '#default-model-field'), true);

  // "返回配置" goes back without a change
  await page.click('#change-service');
  await page.click('#back-to-service');
  assert.equal(await focused(view), 'change-service');
  assert.equal(await text(view, '#selected-service-title'), 'OpenAI');
  await view.close();
});

test('a stored local key may be cleared, and the clearing is sent', async () => {
  const stored = { profiles: [{ id: 'lm', baseUrl: 'http://localhost:1234/v1', model: 'local-model', hasKey: true, serviceId: 'lm' }], defaultId: 'lm' };
  const view = await open(env, { model_settings_get: { ok: stored }, model_settings_save: { hold: true } });
  const { page } = view;
  assert.equal(await hidden(view, '#clear-key-label'), false);
  await page.fill('#api-key', 'typed');
  await page.check('#clear-key');
  assert.equal(await page.inputValue('#api-key'), '');
  assert.equal(await page.isDisabled('#api-key'), true);
  assert.equal(await text(view, '#key-state'), '保存时会清除此服务的密钥。');
  const call = await saveCall(view);
  assert.deepEqual(call.args.input.services, [
    { baseUrl: 'http://localhost:1234/v1', apiKey: '', clearKey: true, credentialProfileId: 'lm', models: [{ id: 'lm', model: 'local-model' }] },
  ]);
  await view.close();
});

test('takes its colours from the light or dark token', async () => {
  const tokens = {
    light: { bg: 'rgb(250, 250, 249)', surface: 'rgb(255, 255, 255)', fg: 'rgb(34, 34, 34)', danger: 'rgb(156, 55, 43)' },
    dark: { bg: 'rgb(28, 28, 28)', surface: 'rgb(36, 36, 36)', fg: 'rgb(238, 238, 238)', danger: 'rgb(255, 181, 168)' },
  };
  const view = await open(env, { model_settings_save: { error: '保存失败' } });
  await view.page.click('#save');
  await waitText(view, '#status', '保存失败');
  for (const scheme of ['light', 'dark']) {
    await view.page.emulateMedia({ colorScheme: scheme });
    const got = await computedStyles(view, {
      bg: ['body', 'backgroundColor'],
      surface: ['#base-url', 'backgroundColor'],
      fg: ['#save', 'backgroundColor'],
      danger: ['#status', 'color'],
      font: ['body', 'fontSize'],
    });
    assert.deepEqual(got, { ...tokens[scheme], font: '15px' }, scheme);
  }
  await view.close();
});

// The header and footer stay put and only the content area scrolls: the
// document itself never scrolls too, whichever part of the form shows.
test('the page has one scroll area at the smallest window and at a large one', async () => {
  const scrollers = (view) =>
    view.page.evaluate(() =>
      [...document.querySelectorAll('*')]
        .filter((e) => {
          const s = getComputedStyle(e);
          const scrolls = e === document.scrollingElement || ['auto', 'scroll'].includes(s.overflowY);
          return scrolls && e.scrollHeight > e.clientHeight;
        })
        .map((e) => e.className || e.tagName),
    );
  for (const viewport of [{ width: 720, height: 540 }, { width: 1280, height: 800 }]) {
    for (const [name, data] of [['stored services', STORED], ['the catalog', EMPTY]]) {
      const view = await open(env, { model_settings_get: { ok: data } }, { viewport });
      const found = await scrollers(view);
      assert.ok(found.length <= 1 && found.every((c) => c === 'content'), `${name} at ${viewport.width}: ${found}`);
      if (viewport.height === 540) assert.deepEqual(found, ['content'], name);
      await view.close();
    }
  }
});
