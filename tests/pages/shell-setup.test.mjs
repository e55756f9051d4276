// The welcome window's local screen: the form, the install with its paced
// steps, warnings, failures, cancel and the timers of the setup view.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';
import { T0, callsOf, openShell, status, welcomeReplies } from './shell-fixture.mjs';

let env;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
  await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.origin });
});
after(async () => {
  await env?.close();
});

// The local screen of a window opened in owner mode.
async function localScreen(replies = {}, options = {}) {
  const view = await openShell(
    env,
    'welcome',
    welcomeReplies({ welcome_mode_take: { ok: 'owner' }, local_server_install: { hold: true }, ...replies }),
    options,
  );
  await view.page.waitForSelector('main.screen-here form');
  return view;
}

// Fills in the owner and starts the install.
async function start(page) {
  await page.getByLabel('你的名字').fill('Ana');
  await page.getByLabel('你的邮箱').fill('ana@example.com');
  await page.getByRole('button', { name: '开始' }).click();
  await page.waitForSelector('.setup');
}

// Lets the page run the effects of its last render, which come after the
// next frame (or a short timer when no frame comes): the focus they move and
// the listeners they add are in place before the test looks or acts.
const effectsRun = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const after = () => setTimeout(resolve);
        requestAnimationFrame(after);
        setTimeout(after, 50);
      }),
  );

const steps = (page) =>
  page.$$eval('.step', (els) => els.map((e) => [e.dataset.step, e.className.replace('step ', '')]));

test('the form: a prefilled name, length limits, refused submits, the exact choice', async () => {
  const view = await localScreen({
    local_server_status: { ok: status({ systemName: '<i>ana</i>', usage: true, erased: 'C:\\data\\erased-1773237600' }) },
  });
  const { page } = view;
  const name = page.getByLabel('你的名字');
  const email = page.getByLabel('你的邮箱');
  assert.equal(await name.inputValue(), '<i>ana</i>');
  await effectsRun(page);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  assert.match(await page.locator('.lead').innerText(), /^已清除。旧数据在 C:\\data\\erased.1773237600 中。$/);
  assert.equal(await page.locator('main i').count(), 0);
  await name.fill('');
  await name.pressSequentially('x'.repeat(81));
  assert.equal((await name.inputValue()).length, 80);

  await name.fill('   ');
  await email.fill('ana@example');
  await page.getByRole('button', { name: '开始' }).click();
  assert.deepEqual(await page.$$eval('.field-error', (els) => els.map((e) => e.textContent)), [
    '请填写你的名字。',
    '请填写有效的邮箱，例如 name@example.com。',
  ]);
  assert.deepEqual(await callsOf(view, 'local_server_install'), []);
  // each error is tied to its own field, whose value is not set in its label's bold
  const described = await page.$$eval('.fields input', (inputs) =>
    inputs.map((i) => [i.name, document.getElementById(i.getAttribute('aria-describedby'))?.textContent, getComputedStyle(i).fontWeight]),
  );
  assert.deepEqual(described, [
    ['name', '请填写你的名字。', '400'],
    ['email', '请填写有效的邮箱，例如 name@example.com。', '400'],
  ]);
  await name.fill('Ana');
  await page.getByRole('button', { name: '开始' }).click();
  assert.equal(await name.getAttribute('aria-describedby'), null, 'a field without error is described by nothing');

  const longEmail = `${'a'.repeat(242)}@example.com`;
  assert.equal(longEmail.length, 254);
  await name.fill('  Ana Lima  ');
  await email.fill(longEmail);
  await page.getByRole('button', { name: '开始' }).click();
  await page.waitForSelector('.setup');
  assert.deepEqual((await callsOf(view, 'local_server_install'))[0].args, {
    choice: { name: 'Ana Lima', email: longEmail, reach: false, usage: true },
  });
  assert.deepEqual(await steps(page), [
    ['database', 'waiting'],
    ['start', 'waiting'],
    ['account', 'waiting'],
    ['computer', 'waiting'],
  ]);
  await view.close();
});

test('a help bubble closes on Escape without leaving the screen, and on a press anywhere else', async () => {
  const view = await localScreen();
  const { page } = view;
  const toggle = page.getByRole('button', { name: '关于“向 Quillmar 发送匿名使用统计”' });
  const bubble = page.locator('.about-text', { hasText: '统计数量' });
  const open = async () => {
    await toggle.click();
    await bubble.waitFor();
    await effectsRun(page);  // the open bubble's Escape and press listeners
  };
  for (const close of [() => page.keyboard.press('Escape'), () => page.locator('main h1').click(), () => page.getByLabel('你的邮箱').click()]) {
    await open();
    await close();
    await bubble.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('main.screen-here form').count(), 1, 'still on the local screen');
  }
  await open();
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-expanded')), 'false', 'focus back on the toggle');
  // with no bubble open, Escape is the window's again: back to the choice
  await page.keyboard.press('Escape');
  await page.waitForSelector('main.screen-choose');
  await view.close();
});

test('steps in a burst show 500 ms apart; a warned reach step keeps the window on its problem', async () => {
  const view = await localScreen({ tailscale_status: { ok: { state: 'on' } } }, { clock: T0 });
  const { page } = view;
  await page.getByRole('switch', { name: '从你的手机和队友那里访问' }).click();
  await start(page);
  await view.pauseClock();
  const burst = [
    { step: 'database', state: 'done' },
    { step: 'start', state: 'done' },
    { step: 'account', state: 'done' },
    { step: 'computer', state: 'done' },
    { step: 'reach', state: 'warn', reason: { reason: 'operator' } },
  ];
  for (const change of burst) await view.emit('local-server://step', change);
  assert.equal(await page.locator('.step:not(.waiting)').count(), 1, 'the first change shows at once');
  // each next change waits its 500 ms, and shows at 500 ms
  for (let n = 2; n <= 5; n++)
    await view.advanceUntil((count) => document.querySelectorAll('.step:not(.waiting)').length === count, { arg: n, notBefore: 500, within: 500 });
  assert.equal(await page.locator('.step.warn').count(), 1);

  await view.settle('local_server_install', { ok: null });
  await page.getByText('工作区已就绪').waitFor();
  // a warning keeps the window open
  await view.advanceKeeping(() => !window.__pageTest.record.calls.some((c) => c.command === 'hide_window'), 2000);
  assert.match(await page.locator('.reach-problem').innerText(), /从你的设备访问未能开启：Tailscale 需要先获得你的许可。[\s\S]*sudo tailscale set --operator=\$USER/);
  assert.equal(await page.locator('.progress-label').innerText(), '已完成 5 / 5 步');
  await view.setReply('show_window', { ok: null });
  await page.getByRole('button', { name: '在偏好设置中重试' }).click();
  await page.waitForFunction(() => localStorage.getItem('tandrel.desktop.prefsTab') === '"servers"');
  assert.deepEqual((await callsOf(view, 'show_window'))[0].args, { name: 'prefs' });
  await page.getByRole('button', { name: '继续' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  await view.close();
});

test('a setup without warnings hides the window 900 ms after its last step shows', async () => {
  const view = await localScreen({}, { clock: T0 });
  const { page } = view;
  await start(page);
  await view.pauseClock();
  for (const step of ['database', 'start', 'account', 'computer']) await view.emit('local-server://step', { step, state: 'done' });
  await view.settle('local_server_install', { ok: null });
  // the last step shows after the pacer's three gaps, and the setup ends with it
  await view.advanceUntil(page.getByText('工作区已就绪'), { notBefore: 1500, within: 1500 });
  await view.advanceUntil(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'), { notBefore: 900, within: 900 });
  assert.deepEqual((await callsOf(view, 'hide_window'))[0].args, { name: 'welcome' });
  await view.close();
});

test('a slow step shows its time after 10 s and the slow line after 30 s; a failure pins the step', async () => {
  const view = await localScreen({ local_server_diagnostics: { ok: 'diagnostics text' } }, { clock: T0 });
  const { page } = view;
  await start(page);
  await view.pauseClock();
  await view.emit('local-server://step', { step: 'database', state: 'done' });
  await view.emit('local-server://step', { step: 'start', state: 'active' });
  // The start step becomes active after the pacer's 500 ms, at a look of
  // the clock's moves; the view's clock ticks each second from then on.
  await view.advanceUntil('.step.active', { notBefore: 500, within: 500 });
  let since = await view.advanceUntil('.elapsed', { step: 1000, notBefore: 10_000, within: 11_000 });
  assert.equal(await page.locator('.elapsed').innerText(), '0:10');
  since += await view.advanceUntil(page.getByText('比预期稍慢一些'), { step: 1000, notBefore: 30_000 - since, within: 31_000 - since });
  await page.locator('.slow').getByRole('button', { name: '复制详细信息' }).click();
  await page.locator('.toast').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'diagnostics text');

  await view.emit('local-server://step', { step: 'start', state: 'failed' });
  await view.settle('local_server_install', { error: 'start: 这个安装包里没有本机服务' });
  await view.advanceUntil(page.getByText('Quillmar 没有在这台 PC 上启动。'));
  assert.deepEqual(await steps(page), [
    ['database', 'done'],
    ['start', 'failed'],
    ['account', 'waiting'],
    ['computer', 'waiting'],
  ]);
  assert.doesNotMatch(await page.locator('main').innerText(), /没有本机服务/);
  // the clock stops with the setup
  await view.advanceKeeping(() => !document.querySelector('.elapsed'), 30_000);

  // Try again starts a fresh attempt with the same choice
  await page.getByRole('button', { name: '重试' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.filter((c) => c.command === 'local_server_install').length === 2);
  assert.deepEqual(await steps(page), [
    ['database', 'waiting'],
    ['start', 'waiting'],
    ['account', 'waiting'],
    ['computer', 'waiting'],
  ]);
  await view.close();
});

test('Cancel stops the setup; the rejection "cancelled" returns to a fresh form', async () => {
  const view = await localScreen({ local_server_cancel: { ok: null } });
  const { page } = view;
  await start(page);
  // the setup's Escape handler and the window's busy mark come with effects:
  // the window is shown again once they are in place, as a user shows it
  await effectsRun(page);
  await view.emit('window://shown', 'welcome');
  await effectsRun(page);
  assert.equal(await page.locator('.setup').count(), 1, 'showing again leaves a running setup alone');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.setup button[aria-busy=true]');
  assert.equal(await page.getByRole('button', { name: '取消' }).isDisabled(), true);
  const before = (await callsOf(view, 'local_server_status')).length;
  await view.settle('local_server_install', { error: 'cancelled' });
  await page.waitForSelector('main.screen-here form');
  assert.equal((await callsOf(view, 'local_server_status')).length, before + 1);
  assert.deepEqual((await callsOf(view, 'local_server_cancel'))[0].args, {});
  await view.close();
});

test('a home already running here is opened, not installed again', async () => {
  const view = await openShell(
    env,
    'welcome',
    welcomeReplies({
      welcome_mode_take: { ok: 'owner' },
      local_server_status: { ok: status({ installed: 'app', run: true, owner: true, phase: 'running', url: 'http://127.0.0.1:4100' }) },
    }),
  );
  const { page } = view;
  await page.getByText('Quillmar 已在这台 PC 上运行').waitFor();
  await page.getByRole('button', { name: '打开它' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((c) => c.command === 'hide_window'));
  assert.deepEqual((await callsOf(view, 'server_choose'))[0].args, { server: 'http://127.0.0.1:4100', page: null });
  await view.close();
});

test('Open it during a backup waits for its end, then opens the home once it is up, or says why not', async () => {
  const home = { installed: 'app', run: true, owner: true, dir: 'C:\\data' };
  const during = status({ ...home, phase: 'stopped', work: 'backup' });
  const ended = status({ ...home, phase: 'stopped' });
  const cases = [
    {
      name: 'up again',
      events: [ended, status({ ...home, phase: 'starting' }), status({ ...home, phase: 'running', url: 'http://127.0.0.1:4100' })],
      opens: 'http://127.0.0.1:4100',
    },
    { name: 'failing afterwards', events: [ended, status({ ...home, phase: 'failing' })], says: '未在这里运行。数据仍在 C:\\data 中。' },
    { name: 'taken away', events: [status({ installed: 'none', phase: 'off' })], form: true },
  ];
  for (const c of cases) {
    const view = await openShell(
      env,
      'welcome',
      welcomeReplies({
        welcome_mode_take: { ok: 'owner' },
        // The window and its local screen each ask once; a second look gets the end.
        local_server_status: [{ ok: during }, { ok: during }, { ok: c.events.at(-1) }],
      }),
    );
    const { page } = view;
    await page.getByText('Quillmar 已在这台 PC 上运行').waitFor();
    const open = page.getByRole('button', { name: '打开它' });
    await open.click();
    await page.getByText('本机服务正在备份，完成后会自动打开。').waitFor();
    assert.equal(await open.getAttribute('aria-busy'), 'true', c.name);
    for (const event of c.events) await view.emit('local-server://status', event);
    if (c.opens) {
      await page.waitForFunction(() => window.__pageTest.record.calls.some((call) => call.command === 'hide_window'));
      assert.deepEqual((await callsOf(view, 'server_choose')).map((call) => call.args), [{ server: c.opens, page: null }], c.name);
    } else if (c.says) {
      await page.getByText(c.says).waitFor();
      assert.equal(await open.isDisabled(), false, c.name);
    } else {
      await page.waitForSelector('main.screen-here form');
    }
    if (!c.opens) assert.equal((await callsOf(view, 'server_choose')).length, 0, `${c.name}: nothing to open`);
    await view.close();
  }
});

test('a setup refused before it began says why on its step, with nothing to copy', async () => {
  const cases = [
    ['other work on the home', '本机服务正在备份，请等它完成后再试。', '本机服务正在备份，请等它完成后再试。'],
    [
      'the folder held by another program',
      '另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。',
      '另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。',
    ],
    [
      'the data folder on a full disk',
      '数据文件夹 /media/usb/数据 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。',
      '数据文件夹 /media/usb/数据 所在的磁盘已满，所以没有改动任何内容。请在这个磁盘上腾出空间，然后再试一次。',
    ],
    [
      'a data folder that cannot be made on a read-only disk',
      '数据文件夹 /media/usb/数据 无法创建：要创建它的位置 /media/usb 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。',
      '无法创建数据文件夹 /media/usb/数据：要创建它的位置 /media/usb 所在的磁盘是只读的，所以没有改动任何内容。请让这个磁盘恢复可写，然后再试一次。',
    ],
  ];
  for (const [name, refusal, shown] of cases) {
    const view = await localScreen();
    const { page } = view;
    await start(page);
    await view.settle('local_server_install', { error: refusal });
    await page.locator('.step-failure').waitFor();
    assert.equal(await page.locator('.step-failure').innerText(), shown, name);
    assert.equal(await page.locator('.step-failure').getByRole('button', { name: '复制详细信息' }).count(), 0, name);
    assert.deepEqual((await steps(page))[0], ['database', 'failed'], name);
    await view.close();
  }
});

// The welcome on a home held here (`held`: its status), with `replies` beside
// the ones every window gets.
const openHeld = (held, replies = {}) =>
  openShell(env, 'welcome', welcomeReplies({ welcome_mode_take: { ok: 'owner' }, local_server_status: { ok: held }, ...replies }));

// Presses Start and answers it: the held view then waits for the home.
async function startAnswered(view) {
  const { page } = view;
  await page.getByRole('button', { name: '启动' }).click();
  await page.waitForFunction(() => window.__pageTest.record.calls.some((call) => call.command === 'local_server_start'));
  assert.deepEqual((await callsOf(view, 'local_server_start'))[0].args, {});
  assert.equal(await page.getByRole('button', { name: '启动' }).getAttribute('aria-busy'), 'true');
  await view.settle('local_server_start', { ok: null });
  await page.getByText('正在启动').waitFor();
}

// After a failed Start, the welcome says why as the preferences' card does:
// a cause's own sentence when it has one, and the way to the details and
// the log either way.
test('a held home whose Start ends failing shows what the preferences card shows', async () => {
  const home = { installed: 'app', run: true, owner: true, dir: '/data' };
  const cases = [
    {
      name: 'a cause with a sentence',
      failure: 'ownerKey',
      failureAt: ['/data/owner-key'],
      why: '它的所有者密钥文件 /data/owner-key 已损坏，所以无法启动。请从备份恢复，或清除后重新开始。',
    },
    { name: 'a cause the details tell', failure: 'launch', failureAt: [], why: null },
  ];
  for (const c of cases) {
    const view = await openHeld(status({ ...home, phase: 'off', held: true }), {
      local_server_start: { hold: true },
      reveal_folder: { ok: null },
    });
    const { page } = view;
    await startAnswered(view);
    await view.emit('local-server://status', status({ ...home, phase: 'failing', failure: c.failure, failureAt: c.failureAt }));
    await page.getByText('详细信息说明了原因：复制给帮助你的人，或查看日志。').waitFor();
    if (c.why) assert.equal(await page.locator('.failure-why').innerText(), c.why, c.name);
    else assert.equal(await page.locator('.failure-why').count(), 0, c.name);
    await page.getByRole('button', { name: '复制详细信息' }).waitFor();
    await page.getByRole('button', { name: '显示日志' }).click();
    await page.waitForFunction(() => window.__pageTest.record.calls.some((call) => call.command === 'reveal_folder'));
    assert.deepEqual((await callsOf(view, 'reveal_folder')).map((call) => call.args), [{ path: '/data' }], c.name);
    assert.equal((await callsOf(view, 'server_choose')).length, 0, c.name);
    await view.close();
  }
});

test('a held home is shown stopped with a Start that starts it and then opens it; one stopped here keeps its form', async () => {
  const dir = 'C:\\data';
  const home = { installed: 'app', run: true, owner: true, dir };
  const cases = [
    { name: 'held until started', held: status({ ...home, phase: 'off', held: true }), lead: `你让它停止，直到你再次启动它。数据仍在 ${dir} 中。` },
    { name: 'held for a time', held: status({ ...home, phase: 'stopped', held: true, heldUntil: T0 + 3_600_000 }), lead: /^你让它停止到 .+。数据仍在 C:\\data 中。$/ },
    // Launched while it waits for what a killed run left running: the start waits for that, and says so.
    {
      name: 'held at a launch that waits for what the last run left',
      held: status({ ...home, phase: 'off', held: true, work: 'settle' }),
      lead: `你让它停止，直到你再次启动它。数据仍在 ${dir} 中。`,
      waits: '本机服务正在收尾上次运行留下的工作，完成后会自动打开。',
    },
  ];
  for (const c of cases) {
    const view = await openHeld(c.held, { local_server_start: { hold: true } });
    const { page } = view;
    await page.getByRole('heading', { name: 'Quillmar 已在这台 PC 上停止' }).waitFor();
    const lead = await page.locator('.here .lead').innerText();
    if (typeof c.lead === 'string') assert.equal(lead, c.lead, c.name);
    else assert.match(lead, c.lead, c.name);
    assert.equal(await page.getByRole('button', { name: '打开它' }).count(), 0, c.name);
    assert.equal(await page.getByText('Quillmar 已在这台 PC 上运行').count(), 0, c.name);

    const start = page.getByRole('button', { name: '启动' });
    await start.click();
    await page.waitForFunction(() => window.__pageTest.record.calls.some((call) => call.command === 'local_server_start'));
    assert.deepEqual((await callsOf(view, 'local_server_start'))[0].args, {}, c.name);
    assert.equal(await start.getAttribute('aria-busy'), 'true', c.name);
    await view.settle('local_server_start', { ok: null });
    if (c.waits) {
      await page.getByText(c.waits).waitFor();
      assert.equal(await start.getAttribute('aria-busy'), 'true', c.name);
      await view.emit('local-server://status', status({ ...home, phase: 'stopped' }));
    }
    await page.getByText('正在启动').waitFor();
    await view.emit('local-server://status', status({ ...home, phase: 'starting' }));
    await view.emit('local-server://status', status({ ...home, phase: 'running', url: 'http://127.0.0.1:4100' }));
    await page.waitForFunction(() => window.__pageTest.record.calls.some((call) => call.command === 'hide_window'));
    assert.deepEqual((await callsOf(view, 'server_choose')).map((call) => call.args), [{ server: 'http://127.0.0.1:4100', page: null }], c.name);
    await view.close();
  }

  // Its start refused (the folder held by another program): said, and Start offered again.
  const refused = await openHeld(status({ ...home, phase: 'off', held: true }), {
    local_server_start: { error: '另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。' },
  });
  await refused.page.getByRole('button', { name: '启动' }).click();
  await refused.page.getByRole('alert').filter({ hasText: '另一个 Quillmar 服务器正在使用它的文件夹' }).waitFor();
  assert.equal(await refused.page.getByRole('button', { name: '启动' }).isDisabled(), false);
  assert.equal((await callsOf(refused, 'server_choose')).length, 0);
  await refused.close();

  // Stopped here for good: the form that sets it up again, as before; held
  // while a restart runs it: running.
  const others = [
    [status({ ...home, run: false, phase: 'off' }), 'main.screen-here form'],
    [status({ ...home, phase: 'running', held: true, url: 'http://127.0.0.1:4100' }), 'text=Quillmar 已在这台 PC 上运行'],
  ];
  for (const [s, shown] of others) {
    const view = await openShell(env, 'welcome', welcomeReplies({ welcome_mode_take: { ok: 'owner' }, local_server_status: { ok: s } }));
    await view.page.waitForSelector(shown);
    assert.equal(await view.page.getByRole('heading', { name: 'Quillmar 已在这台 PC 上停止' }).count(), 0);
    await view.close();
  }
});

// The native refusals of a start at the data folder's lock: the lock file
// (named) of an odd kind, or on a read-only or full disk, each with the tail
// that says the wish to run the home was not saved.
test('a held home whose Start is refused at the data folder’s lock says why under Start, naming the file', async () => {
  const lock = '/home/ana/My Data/<b>home</b>/backend.lock';
  const notSaved = '这次的更改没有保存。';
  const home = { installed: 'app', run: true, owner: true, dir: '/home/ana/My Data/<b>home</b>' };
  const cases = [
    // [name, the native refusal, what the window says]
    [
      'a read-only data disk',
      `数据文件夹的锁文件 ${lock} 无法写入：数据文件夹所在的磁盘是只读的。请让它可以写入后再试。${notSaved}`,
      `The data folder’s lock file ${lock} can’t be written: the disk of the data folder is read-only. Nothing was changed. Make the disk writable again, then try again.`,
    ],
    [
      'a data disk with no inode left',
      `数据文件夹的锁文件 ${lock} 无法写入：数据文件夹所在的磁盘已满。请腾出一些空间后再试。${notSaved}`,
      `The data folder’s lock file ${lock} can’t be written: the disk of the data folder is full. Nothing was changed. Free up space on that disk, then try again.`,
    ],
    [
      'a folder at the lock file',
      `数据文件夹的锁文件 ${lock} 无法使用：它必须是一个可以写入的普通文件，不能是链接、文件夹或其他种类的文件。请把它移走后再试。${notSaved}`,
      `Quillmar can’t use the data folder’s lock file ${lock}: it must be a plain file Quillmar can write, not a link, a folder or anything else. Nothing was changed. Move it away, then try again.`,
    ],
  ];
  for (const [name, refusal, said] of cases) {
    const view = await openShell(
      env,
      'welcome',
      welcomeReplies({ welcome_mode_take: { ok: 'owner' }, local_server_status: { ok: status({ ...home, phase: 'off', held: true }) }, local_server_start: { error: refusal } }),
      { locale: 'en' },
    );
    const { page } = view;
    const start = page.getByRole('button', { name: 'Start', exact: true });
    await start.click();
    const alert = page.locator('.here [role=alert]');
    await alert.waitFor().catch((error) => assert.fail(`${name}: nothing is said (${error.message.split('\n')[0]})`));
    assert.equal(await alert.innerText(), said, name);
    // The path is text: its markup shows as written.
    assert.equal(await page.locator('.here b').count(), 0, name);
    // Start stays to be pressed again once the disk is mended.
    assert.equal(await start.isDisabled(), false, name);
    assert.equal((await callsOf(view, 'server_choose')).length, 0, name);
    await view.close();
  }
});
