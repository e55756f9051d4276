// The welcome window of the shell app: first run, the place choice, the
// address screen with its checks and search, links, Escape and showing again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';
import { startPeer } from './instance-peer.mjs';
import { LINUX_UA, callsOf, closedPort, commandNames, openShell, status, T0, welcomeReplies } from './shell-fixture.mjs';

let env;
const peers = [];
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
});
after(async () => {
  for (const p of peers) await p.close();
  await env?.close();
});
const peer = async (reply) => {
  const p = await startPeer(reply);
  peers.push(p);
  return p;
};

const heading = (page) => page.locator('main h1').first().textContent();
const text = (page) => page.locator('main').innerText();

test('first run: language, then the place; the choice is stored and survives showing again', async () => {
  const view = await openShell(env, 'welcome', welcomeReplies(), { locale: null });
  const { page } = view;
  await page.getByRole('radio', { name: '日本語' }).waitFor();
  assert.equal(await heading(page), 'Choose your language');
  assert.equal(await page.getByRole('radio', { name: 'English' }).isChecked(), true);
  assert.deepEqual(await commandNames(view), ['runners_list', 'setup_state_get', 'local_server_status', 'welcome_mode_take', 'link_take']);
  for (const c of await view.calls()) assert.deepEqual(c.args, {}, c.command);

  await page.getByText('日本語').click();
  await page.waitForFunction(() => document.querySelector('main h1').textContent === '言語を選択');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
  assert.equal(await page.evaluate(() => localStorage.getItem('tandrel.desktop.locale')), null, 'nothing stored before Continue');
  await page.getByRole('button', { name: '続ける' }).click();
  await page.waitForFunction(() => document.querySelector('main h1').textContent === 'ワークスペースをどこに置きますか？');
  assert.equal(await page.evaluate(() => localStorage.getItem('tandrel.desktop.locale')), '"ja"');
  assert.equal(await page.getByRole('radio', { name: /この PC にインストール/ }).isChecked(), true);

  await view.emit('window://shown', 'welcome');
  await page.waitForFunction(() => document.querySelector('main.screen-choose'));
  await view.close();
});

test('add mode while the language screen shows skips to the place, titled for adding', async () => {
  const view = await openShell(env, 'welcome', welcomeReplies({ welcome_mode_take: { ok: 'add' } }), { locale: null });
  await view.page.waitForSelector('main.screen-choose');
  assert.equal(await heading(view.page), 'Add a workspace');
  await view.close();
});

test('without a bundled runtime only the remote and cloud choices show; cloud keeps Continue off', async () => {
  for (const reply of [{ ok: status({ bundled: false }) }, { error: '这个窗口不能使用宿主命令' }]) {
    const view = await openShell(env, 'welcome', welcomeReplies({ local_server_status: reply }));
    const { page } = view;
    await page.waitForSelector('main.screen-choose [data-choice]');
    assert.deepEqual(await page.$$eval('[data-choice]', (els) => els.map((e) => e.dataset.choice)), ['connect', 'cloud']);
    assert.equal(await page.getByRole('radio', { name: /连接远程服务器/ }).isChecked(), true);
    const go = page.getByRole('button', { name: '继续' });
    assert.equal(await go.isEnabled(), true);
    await page.getByText('云端账号').click();
    assert.equal(await go.isEnabled(), false);
    await page.getByText('连接远程服务器').click();
    await go.click();
    await page.waitForSelector('main.screen-connect');
    await view.close();
  }
});

test('the keyboard keeps a visible focus through the language grid and lands on the first choice after Continue', async () => {
  const view = await openShell(env, 'welcome', welcomeReplies(), { locale: null });
  const { page } = view;
  await page.getByRole('radio', { name: 'English' }).waitFor();
  // the focused radio and whether the card around it shows the ring
  const focus = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      return [a?.name ?? a?.tagName, a?.value ?? null, getComputedStyle(a.closest('label') ?? a).outlineStyle];
    });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focus(), ['language', 'en', 'solid']);
  for (const [key, code] of [['ArrowRight', 'pt-BR'], ['ArrowRight', 'es'], ['ArrowDown', 'fr'], ['ArrowLeft', 'es']]) {
    await page.keyboard.press(key);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
    assert.deepEqual(await focus(), ['language', code, 'solid'], key);
  }
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('main.screen-choose');
  // the screen's effect, after its first frame, puts the focus on the choice
  await page.waitForFunction(() => document.activeElement?.name === 'place');
  assert.deepEqual(await focus(), ['place', 'here', 'solid']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focus(), ['place', 'connect', 'solid']);
  await view.close();
});

// The program answers as the Windows one, so an engine that says Linux still
// names this computer with the Windows word of each language.
test('every language names this computer with its Windows word, also on a Linux engine', async () => {
  const installHere = [
    ['en', 'Install on this PC'],
    ['pt-BR', 'Instalar neste PC'],
    ['es', 'Instalar en este PC'],
    ['fr', 'Installer sur ce PC'],
    ['de', 'Auf diesem PC installieren'],
    ['it', 'Installa su questo PC'],
    ['nl', 'Installeren op deze PC'],
    ['ja', 'この PC にインストール'],
    ['ko', '이 PC에 설치'],
    ['zh-Hans', '安装到这台 PC'],
    ['id', 'Pasang di PC ini'],
    ['tr', 'Bu PC üzerine kur'],
    ['pl', 'Zainstaluj na tym PC'],
    ['ru', 'Установить на этот PC'],
  ];
  for (const [locale, expected] of installHere) {
    const view = await openShell(env, 'welcome', welcomeReplies(), { locale, userAgent: LINUX_UA });
    await view.page.waitForSelector('main.screen-choose [data-choice=here]');
    assert.equal(await view.page.locator('[data-choice=here] strong').textContent(), expected, locale);
    await view.close();
  }
});

async function connectScreen(replies = {}, options = {}) {
  const view = await openShell(env, 'welcome', welcomeReplies({ local_server_status: { ok: status({ bundled: false }) }, ...replies }), options);
  await view.page.getByRole('button', { name: '继续' }).click();
  await view.page.waitForSelector('main.screen-connect');
  return view;
}

async function submit(page, address) {
  await page.getByLabel('服务器地址').fill(address);
  await page.getByRole('button', { name: '登录' }).click();
}

test('typed addresses: refused, checked, used at once or confirmed', async () => {
  const working = await peer({ body: { name: 'Quillmar', api: 3 } });
  const moved = await peer({ body: { name: 'Quillmar', api: 3 } });
  const claimed = await peer({ body: { name: 'Quillmar', api: 3, ownerClaim: true } });
  const canonical = `http://localhost:${moved.port}`;
  moved.answer({ body: { name: 'Quillmar', api: 3, url: canonical } });
  const down = await closedPort();

  const view = await connectScreen({ servers_get: { ok: { current: 'https://old.example.com', servers: [] } } });
  const { page } = view;
  const problem = () => page.locator('.problem [role=alert]').innerText();
  assert.equal(await page.getByRole('button', { name: '登录' }).isEnabled(), false);
  // the screen's effect, after its first frame, puts the focus on the address
  await page.waitForFunction(() => document.activeElement?.id === 'address');

  await submit(page, 'http://example.com:8080/x');
  assert.equal(await problem(), 'example.com:8080 没有使用安全连接（https），只有这台 PC 上的服务器可以不用它。请使用它的 https 地址或 Tailscale 地址。');
  assert.equal(await page.getByLabel('服务器地址').getAttribute('aria-invalid'), 'true');
  await page.getByLabel('服务器地址').fill('ftp://x');
  assert.equal(await page.locator('.problem').count(), 0, 'typing clears the problem');
  await page.getByRole('button', { name: '登录' }).click();
  assert.match(await problem(), /^请检查地址。/);

  await submit(page, `localhost:${down}`);
  await page.waitForSelector('.problem');
  assert.equal(await problem(), `这台 PC 上的 localhost:${down} 没有响应。请先在这里启动 Quillmar，然后重试。`);

  await submit(page, `127.0.0.1:${claimed.port}`);
  await page.waitForSelector('.problem');
  assert.match(await problem(), /^127\.0\.0\.1:\d+ 还没有所有者。/);
  assert.deepEqual(claimed.requests.map((r) => r.url), ['/api/instance']);
  assert.equal(claimed.requests[0].accept, 'application/json');

  // the record names its canonical address on another host: confirm there
  await submit(page, moved.origin);
  await page.waitForSelector('main.screen-link');
  assert.equal(await page.locator('.question').innerText(), '在应用中打开这个工作区？');
  assert.match(await text(page), /你将在此应用中离开 old\.example\.com。你在那里的账号会保留。/);
  assert.equal(await page.locator('.sheet-head h1').innerText(), '这台 PC 上的 Quillmar');
  assert.deepEqual(await callsOf(view, 'server_choose'), []);
  await page.getByRole('button', { name: '打开' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  assert.deepEqual((await view.calls()).slice(-2), [
    { command: 'server_choose', args: { server: canonical, page: null } },
    { command: 'hide_window', args: { name: 'welcome' } },
  ]);

  // a working server on the typed host is used at once
  await view.emit('window://shown', 'welcome');
  await page.waitForSelector('main.screen-choose');
  await page.getByRole('button', { name: '继续' }).click();
  await page.waitForSelector('main.screen-connect');
  assert.equal(await page.getByLabel('服务器地址').inputValue(), '', 'showing again empties the address');
  await submit(page, working.origin);
  await page.waitForFunction((n) => window.__pageTest.record.calls.filter((c) => c.command === 'hide_window').length === n, 2);
  assert.deepEqual((await callsOf(view, 'server_choose')).at(-1).args, { server: working.origin, page: null });
  await view.close();
});

test('a refused server_choose leaves the window as it is', async () => {
  const working = await peer({ body: { name: 'Quillmar', api: 3 } });
  const view = await connectScreen({ server_choose: { error: '页面地址不对' } });
  await submit(view.page, working.origin);
  await view.page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'server_choose'));
  await view.page.waitForSelector('main.screen-connect');
  assert.deepEqual(await callsOf(view, 'hide_window'), []);
  await view.close();
});

test('the server search lists what answers, in discovery order, and gives up on time', async () => {
  const here = await peer({ body: { name: 'Quillmar', api: 3 } });
  const old = await peer({ body: { name: 'Quillmar', api: 0 } });
  const foreign = await peer({ body: { name: 'Other', api: 3 } });
  const owned = await peer({ body: { name: 'Quillmar', api: 3, ownerClaim: true } });
  const slow = await peer({ body: { name: 'Quillmar', api: 3 }, delayMs: 60000 });
  const discovered = [
    { server: here.origin, where: 'here' },
    { server: foreign.origin, where: 'tailnet' },
    { server: old.origin, where: 'tailnet' },
    { server: here.origin, where: 'here' },
    { server: owned.origin, where: 'here' },
    { server: slow.origin, where: 'here' },
  ];
  const view = await connectScreen({ discover: { ok: discovered } }, { clock: T0 });
  const { page } = view;
  await page.waitForFunction(() => document.querySelectorAll('.found-row').length === 3);
  // the search gives up on the server that does not answer
  await view.advanceUntil(() => !document.querySelector('.looking'), { step: 500 });
  const rows = await page.$$eval('.found-row', (els) =>
    els.map((e) => ({ server: e.dataset.server, text: e.innerText.replace(/\s+/g, ' ').trim(), use: !!e.querySelector('button') })),
  );
  assert.deepEqual(rows, [
    { server: here.origin, text: `这台 PC Quillmar 正在这里运行 · 127.0.0.1:${here.port} 使用`, use: true },
    { server: old.origin, text: `127.0.0.1:${old.port} 127.0.0.1:${old.port} 需要更新才能配合此应用使用。`, use: false },
    { server: owned.origin, text: `这台 PC 127.0.0.1:${owned.port} 还没有所有者。安装服务器的人收到了一个创建所有者账号的链接：请在这台 PC 或你的手机上打开那个链接。`, use: false },
  ]);
  await view.close();

  // discovery slower than 4000 ms finds nothing
  const held = await connectScreen({ discover: { hold: true } }, { clock: T0 });
  await held.page.waitForSelector('.looking');
  await held.advanceUntil(held.page.getByText('没有找到服务器。'), { step: 500 });
  // a list that comes too late is not used
  await held.settle('discover', { ok: [{ server: here.origin, where: 'here' }] });
  await held.advanceKeeping(() => !document.querySelector('.found-row'), 500);
  await held.close();
});

test('Tailscale off on Windows explains why tailnet servers are missing, with no button', async () => {
  const view = await connectScreen({ tailscale_status: { ok: { state: 'off', app: true } } });
  await view.page.locator('.tailnet-off').waitFor();
  assert.equal(await view.page.locator('.tailnet-off').innerText(), '这台 PC 上的 Tailscale 已关闭，所以你的 Tailscale 网络中的服务器不会显示在这里。');
  assert.equal(await view.page.locator('.tailnet-off button').count(), 0);
  await view.close();
});

test('Escape goes back, and with nowhere to go hides only when a server is current', async () => {
  const view = await connectScreen();
  const { page } = view;
  await page.keyboard.press('Escape');
  await page.waitForSelector('main.screen-choose');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__pageTest.record.calls.filter((c) => c.command === 'servers_get').length === 1);
  await page.waitForTimeout(50);
  assert.deepEqual(await callsOf(view, 'hide_window'), [], 'no current server: the window stays');
  await view.setReply('servers_get', { ok: { current: 'https://example.com', servers: [] } });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  await view.close();
});

test('the install screen opens the guide and says so when it cannot', async () => {
  const view = await connectScreen({ open_external: { error: '只能打开 https 地址' } });
  const { page } = view;
  await page.getByRole('button', { name: '查看安装方法' }).click();
  assert.equal(await heading(page), '在服务器上安装 Quillmar');
  await page.getByRole('button', { name: '服务器安装教程' }).click();
  await page.getByText('出了点问题，请重试。').waitFor();
  assert.deepEqual((await callsOf(view, 'open_external'))[0].args, { url: 'https://quillmar.app/docs/install-on-a-server' });
  await page.getByRole('button', { name: '用地址登录' }).click();
  await page.waitForSelector('main.screen-connect');
  await view.close();
});

test('owner mode on showing again opens the local screen; a pending link or pair keeps its screen', async () => {
  const view = await openShell(env, 'welcome', welcomeReplies({ local_server_status: { ok: status({ erased: 'C:\\data\\erased-17' }) } }));
  const { page } = view;
  await page.waitForSelector('main.screen-choose');
  await view.setReply('welcome_mode_take', { ok: 'owner' });
  await view.emit('window://shown', 'welcome');
  await page.waitForSelector('main.screen-here form');
  assert.match(await text(page), /已清除。旧数据在 C:\\data\\erased‑17 中。|已清除。旧数据在 C:\\data\\erased-17 中。/);
  await page.locator('.back-link').click();
  await page.waitForSelector('main.screen-choose');
  await view.close();
});

test('a pair link that cannot be checked offers retry; the window-only answer is not shown', async () => {
  const pairLink = 'quillmar://pair?server=https://example.com&link=ab-cd ef gh';
  const view = await openShell(env, 'welcome', welcomeReplies({ link_take: { ok: pairLink }, pair_link_info: { error: 'unreachable' } }));
  const { page } = view;
  await page.waitForSelector('main.screen-pair [role=alert]');
  assert.equal(await page.locator('main.screen-pair h1').innerText(), 'example.com');
  assert.deepEqual((await callsOf(view, 'pair_link_info'))[0].args, { server: 'https://example.com', code: 'ABCDEFGH' });
  assert.doesNotMatch(await text(page), /unreachable/);
  await view.setReply('pair_link_info', { error: 'link_expired' });
  await page.getByRole('button', { name: '重试' }).click();
  await page.getByText('此链接已过期。请在“设备”中新建一个。').waitFor();
  await view.emit('window://shown', 'welcome');
  await page.waitForTimeout(50);
  assert.equal(await page.locator('main.screen-pair').count(), 1);
  await view.close();
});

test('connect links: a link that is none, a token link and the current server', async () => {
  const working = await peer({ body: { name: 'Quillmar', api: 3 } });
  const token = 'T'.repeat(24);
  const notLink = await openShell(env, 'welcome', welcomeReplies({ link_take: { ok: 'https://example.com/?server=x' } }));
  await notLink.page.getByText('此链接不是来自 Quillmar 服务器。').waitFor();
  await notLink.page.getByRole('button', { name: '关闭' }).click();
  await notLink.page.waitForSelector('main.screen-choose');
  await notLink.close();

  const signIn = await openShell(env, 'welcome', welcomeReplies({ link_take: { ok: `quillmar://connect?server=${working.origin}#token=${token}` } }));
  await signIn.page.getByText('使用另一台设备上的账号登录此服务器？').waitFor();
  await signIn.page.getByRole('button', { name: '打开' }).click();
  await signIn.page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  assert.deepEqual((await callsOf(signIn, 'server_choose'))[0].args, { server: working.origin, page: `/desktop/handover#token=${token}` });
  await signIn.close();

  const front = await openShell(
    env,
    'welcome',
    welcomeReplies({
      link_take: { ok: `quillmar://connect?server=${working.origin}` },
      servers_get: { ok: { current: working.origin, servers: [working.origin] } },
    }),
  );
  await front.page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  assert.deepEqual((await callsOf(front, 'server_choose'))[0].args, { server: working.origin, page: null });
  await front.close();
});
