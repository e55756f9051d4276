// The shell page against the real dispatcher: its bridge relays every call
// to headless-drive (the application assembled on the headless engine) as if
// the window with that label showed the page's own app-origin address.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startEnvironment } from './harness.mjs';
import { WINDOWS_UA, loopbackFailures } from './shell-fixture.mjs';

const DRIVE = process.env.QM_HEADLESS_DRIVE;

const STANDIN_RUNTIME = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../stand-ins/runtime/install-as-runtime');

// One headless-drive: JSON lines in, one answer line per request. `runtime`:
// the stand-in runtime is installed as the bundled one, with these faults.
async function startDrive({ runtime = null, args = [] } = {}) {
  assert.ok(DRIVE, 'QM_HEADLESS_DRIVE names the headless-drive binary (set by ctest)');
  const home = await mkdtemp(path.join(tmpdir(), 'qm-shell-drive-'));
  const resources = path.join(home, 'resources');
  await mkdir(resources);
  if (runtime) {
    await new Promise((resolve, reject) =>
      execFile(STANDIN_RUNTIME, [resources], (error) => (error ? reject(error) : resolve())),
    );
    await writeFile(path.join(resources, 'runtime', 'standin-faults.json'), JSON.stringify(runtime));
  }
  const child = spawn(DRIVE, ['--resources', resources, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      DISPLAY: '',
    },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  let queue = Promise.resolve();
  let quit = false;
  const send = (request) => {
    const answer = queue.then(
      () =>
        new Promise((resolve, reject) => {
          // A call a page still relays once the drive has quit fails instead of writing to it.
          if (quit) return reject(new Error('the drive has quit'));
          if (request.op === 'quit') quit = true;
          waiting.push(resolve);
          child.stdin.write(`${JSON.stringify(request)}\n`);
        }),
    );
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    send,
    async close() {
      await send({ op: 'quit' });
      child.stdin.end();
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
}

let env;
let drive;
before(async () => {
  env = await startEnvironment({ bundle: 'embedded' });
  drive = await startDrive();
});
// The pages go first, so that none of them still relays a call to a drive
// that has quit.
after(async () => {
  await env?.close();
  await drive?.close();
});

// The bridge of a window labelled `label`: every call goes through the relay.
function relayBridge(label) {
  const relay = window.__qmRelay;
  Object.defineProperty(window, '__desktopBridge', {
    value: Object.freeze({
      label,
      invoke: (command, args) =>
        relay(command, args ?? null).then((a) => ('reply' in a ? a.reply : Promise.reject(a.error))),
      listen: () => Promise.resolve(() => {}),
    }),
  });
}

// The first answer to `command` among those relayed, once it came (within 5 s).
async function answerTo(answers, command) {
  for (let i = 0; i < 500 && !answers.some((a) => a.command === command); i += 1) await delay(10);
  return answers.find((a) => a.command === command);
}

// A call that runs long, without holding up the calls after it: asked for
// its answer a moment at a time.
async function invokeLong(on, request) {
  const { pending } = await on.send({ ...request, wait: false });
  for (;;) {
    const answer = await on.send({ op: 'answer', id: pending, timeoutMs: 50 });
    if (answer.answered !== false) return answer;
  }
}

// `patch` maps a command to a change of its real reply, for a state the
// drive's own home is not in; `long` names the commands that run long;
// `on` is the drive (the file's own by default).
async function openRelayed(pagePath, label, { storage = {}, patch = {}, long = [], on = drive } = {}) {
  const answers = [];
  const view = await env.open(pagePath, {
    bridge: null,
    userAgent: WINDOWS_UA,
    storage: { 'tandrel.desktop.locale': '"zh-Hans"', ...storage },
    expectFailedRequests: loopbackFailures,
    bindings: {
      __qmRelay: async (source, command, args) => {
        const url = source.page.url().replace(env.server.origin, 'app://localhost');
        const request = { op: 'invoke', label, url, command, args: args ?? {} };
        const answer = long.includes(command) ? await invokeLong(on, request) : await on.send(request);
        answers.push({ command, ...answer });
        if (answer.ok && patch[command]) return { reply: patch[command](answer.reply) };
        return answer.ok ? { reply: answer.reply } : { error: answer.error };
      },
    },
    initScript: [relayBridge, label],
  });
  await view.page.waitForSelector(label === 'prefs' ? '.prefs' : 'main.welcome');
  return { view, answers };
}

test('the welcome window gets the real local server status', async () => {
  const { view, answers } = await openRelayed('/shell/index.html', 'welcome');
  await view.page.waitForSelector('main.screen-choose [data-choice]');
  // The choices show before the page's first calls have all come back.
  const asked = ['runners_list', 'setup_state_get', 'local_server_status', 'welcome_mode_take', 'link_take'];
  for (const command of asked) await answerTo(answers, command);
  const statusAnswer = answers.find((a) => a.command === 'local_server_status');
  assert.equal(statusAnswer?.ok, true, statusAnswer ? statusAnswer.error : 'no status asked for');
  // the drive hands replies on as parsed JSON, so only the key set is compared
  assert.deepEqual(Object.keys(statusAnswer.reply).sort(), [
    'bundled', 'installed', 'run', 'owner', 'phase', 'url', 'publicUrl', 'reach', 'usage', 'version', 'dir',
    'systemName', 'serving', 'claim', 'backTo', 'held', 'heldUntil', 'tailnetDown', 'backups', 'awake', 'eraseTo', 'erased',
  ].sort());
  // no runtime in this install: the choice offers only the remote and cloud homes
  assert.equal(statusAnswer.reply.bundled, false);
  assert.deepEqual(await view.page.$$eval('[data-choice]', (els) => els.map((e) => e.dataset.choice)), ['connect', 'cloud']);
  assert.deepEqual(
    answers.map((a) => [a.command, a.ok]),
    asked.map((command) => [command, true]),
  );
  await view.close();
});

test('a window showing the shell at another address is refused, and the page carries on', async () => {
  const { view, answers } = await openRelayed('/shell/', 'welcome');
  await view.page.waitForSelector('main.screen-choose [data-choice]');
  for (const command of ['local_server_status', 'link_take']) await answerTo(answers, command);
  const refused = answers.filter((a) => !a.ok).map((a) => [a.command, a.error]);
  assert.deepEqual(refused.find(([c]) => c === 'local_server_status'), ['local_server_status', '这个窗口不能使用宿主命令']);
  assert.equal(refused.length, answers.length, 'every call is refused');
  assert.doesNotMatch(await view.page.locator('main').innerText(), /宿主命令/);
  assert.equal(await view.page.getByRole('radio', { name: /连接远程服务器/ }).isChecked(), true);
  await view.close();
});

test('the log button of a failing home opens the folder that holds backend.log', async () => {
  // The drive's home never started: its real status is shown as failing, and
  // its log is put where a backend start writes it. Every call goes through.
  const failing = (s) => ({ ...s, installed: 'app', run: true, owner: true, phase: 'failing' });
  const { view, answers } = await openRelayed('/shell/index.html', 'prefs', {
    storage: { 'tandrel.desktop.prefsTab': '"servers"' },
    patch: { local_server_status: failing },
  });
  const { page } = view;
  // The tabs show before the status has come back.
  const status = await answerTo(answers, 'local_server_status');
  assert.equal(status?.ok, true, status ? status.error : 'no status asked for');
  await writeFile(path.join(status.reply.dir, 'backend.log'), 'launch ticket received\n');
  await page.getByRole('button', { name: '显示日志' }).click();
  const reveal = await answerTo(answers, 'reveal_folder');
  assert.equal(reveal?.ok, true, reveal?.error);
  const { opened } = await drive.send({ op: 'opened' });
  assert.equal(opened.length, 1);
  assert.equal(opened[0].kind, 'open');
  assert.ok(existsSync(path.join(opened[0].target, 'backend.log')), `${opened[0].target} holds no backend.log`);
  await view.close();
});

test('a first setup cancelled while its home starts comes back to the form of a first setup', async () => {
  // A home that never answers its health check: only the cancel ends the start.
  const slow = await startDrive({ runtime: { never_healthy: true }, args: ['--health-wait-ms', '60000'] });
  try {
    const { view, answers } = await openRelayed('/shell/index.html', 'welcome', {
      on: slow,
      patch: { welcome_mode_take: () => 'owner' },
      long: ['local_server_install'],
    });
    const { page } = view;
    await page.waitForSelector('main.screen-here form');
    await page.getByLabel('你的名字').fill('Ana');
    await page.getByLabel('你的邮箱').fill('ana@example.com');
    await page.getByRole('button', { name: '开始' }).click();
    // The relay carries no events to the page; the drive keeps them.
    for (let started = false; !started; ) {
      const { events } = await slow.send({ op: 'events' });
      started = events.some((e) => e.event === 'local-server://step' && e.payload.step === 'start');
      if (!started) await delay(20);
    }
    await page.getByRole('button', { name: '取消' }).click();
    const install = await answerTo(answers, 'local_server_install');
    assert.deepEqual(install && [install.ok, install.error], [false, 'cancelled']);
    await page.waitForSelector('main.screen-here form');
    assert.equal(await page.getByLabel('你的名字').count(), 1, 'the owner is asked for again');
    assert.equal(await page.locator('.lead').innerText(), '只需一分钟。一切都保存在这里，只属于你。');
    await view.close();
  } finally {
    await slow.close();
  }
});
