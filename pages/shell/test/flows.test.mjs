// The reducers of the welcome and preferences flows: the decisions they take
// from the state they hold, which a handler reading stale state would get wrong.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { foundRows } from '../src/app/welcome/connect-flow.js';
import { RUNNING_CARD_START, runningCardReducer } from '../src/app/prefs/local/running-card.js';
import { HERE_START, classify, hereReducer, openTarget } from '../src/app/welcome/here-flow.js';
import { welcomeReducer, welcomeStart } from '../src/app/welcome/welcome-flow.js';

const run = (reducer, state, ...actions) => actions.reduce(reducer, state);
const at = (screen, history, extra = {}) => ({ ...welcomeStart(true), screen, history, ...extra });

test('showing the welcome window again keeps only a screen with work on it', () => {
  const cases = [
    // [what, state, screen after, history after, address after]
    ['the language choice', at('language', [], { address: 'x' }), 'language', [], 'x'],
    ['an open link', at('link', ['choose'], { link: { raw: 'l' }, address: 'x' }), 'link', ['choose'], 'x'],
    ['a used link', at('link', ['choose'], { link: { raw: 'l', used: true }, address: 'x' }), 'choose', [], ''],
    ['a link screen without a link', at('link', ['choose']), 'choose', [], ''],
    ['a pair link', at('pair', [], { pair: { server: 's' } }), 'pair', [], ''],
    ['a setup that runs', at('here', ['choose'], { busy: true }), 'here', ['choose'], ''],
    ['the connect screen', at('connect', ['choose'], { address: 'typed' }), 'choose', [], ''],
  ];
  for (const [what, state, screen, history, address] of cases) {
    const next = welcomeReducer(state, { type: 'shown' });
    assert.deepEqual([next.screen, next.history, next.address], [screen, history, address], what);
  }
});

test('the mode the window was opened for moves the flow unless a screen holds it', () => {
  const cases = [
    // [what, state, mode, screen after, history after, adding, after the language]
    ['add on the language screen', at('language', []), 'add', 'choose', [], true, 'choose'],
    ['owner on the language screen', at('language', []), 'owner', 'language', [], false, 'here'],
    ['none on the language screen', at('language', []), null, 'language', [], false, 'choose'],
    ['owner on the choice', at('choose', []), 'owner', 'here', ['choose'], false, 'choose'],
    ['owner on the connect screen', at('connect', ['choose']), 'owner', 'here', ['choose'], false, 'choose'],
    ['owner on a link', at('link', ['choose']), 'owner', 'link', ['choose'], false, 'choose'],
    ['owner on a pair link', at('pair', []), 'owner', 'pair', [], false, 'choose'],
    ['owner while a setup runs', at('here', ['choose'], { busy: true }), 'owner', 'here', ['choose'], false, 'choose'],
    ['add on the choice', at('choose', []), 'add', 'choose', [], true, 'choose'],
  ];
  for (const [what, state, mode, screen, history, adding, nextAfterLanguage] of cases) {
    const next = welcomeReducer(state, { type: 'mode', mode });
    assert.deepEqual([next.screen, next.history, next.adding, next.nextAfterLanguage], [screen, history, adding, nextAfterLanguage], what);
  }
});

test('screens stack as they are pushed, a second push of the same screen once adds nothing, and leaving ends on the choice', () => {
  let state = run(welcomeReducer, welcomeStart(false), { type: 'languageChosen' }, { type: 'push', screen: 'connect' });
  assert.deepEqual([state.screen, state.history], ['connect', ['language', 'choose']]);
  state = run(welcomeReducer, state, { type: 'push', screen: 'link', once: true }, { type: 'push', screen: 'link', once: true });
  assert.deepEqual([state.screen, state.history], ['link', ['language', 'choose', 'connect']]);
  state = run(welcomeReducer, state, { type: 'back' }, { type: 'back' }, { type: 'back' }, { type: 'back' });
  assert.deepEqual([state.screen, state.history], ['language', []]);
  assert.deepEqual(welcomeReducer(at('pair', []), { type: 'leave' }).screen, 'choose');
  assert.deepEqual(welcomeReducer(at('pair', ['connect']), { type: 'leave' }).screen, 'connect');

  const owner = run(welcomeReducer, welcomeStart(false), { type: 'mode', mode: 'owner' }, { type: 'languageChosen' });
  assert.deepEqual([owner.screen, owner.history], ['here', ['language', 'choose']]);
  assert.equal(welcomeReducer(at('choose', []), { type: 'linkUsed' }).link, null, 'no link to end');
});

test('the local home status fills the form, but never over a name being typed', () => {
  const status = { installed: 'none', run: false, systemName: 'x'.repeat(100), reach: true, usage: false };
  const fresh = hereReducer(HERE_START, { type: 'found', status, probe: null });
  assert.deepEqual(fresh.form, { ...HERE_START.form, name: 'x'.repeat(80), reach: true, usage: false });
  assert.deepEqual(fresh.view, { kind: 'form', ask: true });

  const typed = run(hereReducer, HERE_START, { type: 'field', field: 'name', value: 'Ana' }, { type: 'found', status, probe: null });
  assert.equal(typed.form.name, 'Ana');
  const already = hereReducer(HERE_START, { type: 'found', status: { installed: 'none', run: false }, probe: 'http://127.0.0.1:3000' });
  assert.deepEqual(already.view, { kind: 'already', server: 'http://127.0.0.1:3000', claim: null });
});

test('"Open it" opens a home that runs or is shared, waits for work and a start, and otherwise says why not', () => {
  const home = { installed: 'app', run: true, owner: true, held: false, url: null, publicUrl: null };
  const cases = [
    // [what, status, just after work, target]
    ['a home that runs', { ...home, phase: 'running', url: 'http://127.0.0.1:4100' }, false, { server: 'http://127.0.0.1:4100' }],
    ['a shared home, stopped', { ...home, phase: 'stopped', publicUrl: 'https://h.ts.net' }, false, { server: 'https://h.ts.net' }],
    ['a backup', { ...home, phase: 'stopped', work: 'backup' }, false, { wait: 'backup' }],
    ['a backup of a shared home', { ...home, phase: 'stopped', publicUrl: 'https://h.ts.net', work: 'backup' }, false, { wait: 'backup' }],
    ['a home starting', { ...home, phase: 'starting' }, false, { wait: 'starting' }],
    ['stopped by work that just ended', { ...home, phase: 'stopped' }, true, { wait: 'starting' }],
    ['stopped, no work before', { ...home, phase: 'stopped' }, false, { why: true }],
    ['held during the work', { ...home, phase: 'stopped', held: true }, true, { why: true }],
    ['failing after the work', { ...home, phase: 'failing' }, true, { why: true }],
    ['never started here', { ...home, phase: 'off' }, true, { why: true }],
    ['no longer set to run', { ...home, run: false, phase: 'off' }, true, { again: true }],
  ];
  for (const [what, status, afterWork, target] of cases) assert.deepEqual(openTarget(status, afterWork), target, what);
});

test('"Open it" follows the latest status, not an answer that an event overtook while the probe ran', () => {
  const home = { installed: 'app', run: true, owner: true, held: false, url: null, publicUrl: null };
  const asked = { ...home, phase: 'stopped', work: 'backup' };
  const later = { ...home, phase: 'running', url: 'http://127.0.0.1:4100' };
  const cases = [
    // [what, actions after entering, what "Open it" does]
    ['answer, then the probe', [{ type: 'replied', status: asked }, { type: 'found', status: asked, probe: null }], { wait: 'backup' }],
    [
      'an event during the probe',
      [{ type: 'replied', status: asked }, { type: 'now', status: later }, { type: 'found', status: asked, probe: null }],
      { server: 'http://127.0.0.1:4100' },
    ],
    [
      'an event before the answer',
      [{ type: 'now', status: later }, { type: 'replied', status: asked }, { type: 'found', status: asked, probe: null }],
      { server: 'http://127.0.0.1:4100' },
    ],
  ];
  for (const [what, actions, target] of cases) {
    const state = run(hereReducer, { ...HERE_START, now: later }, { type: 'enter' }, ...actions);
    assert.deepEqual(openTarget(state.now ?? state.status), target, what);
  }
});

test('setup steps land only on a setup that runs, and an active one restarts its clock', () => {
  const change = (step, state) => ({ type: 'setupStep', change: { step, state }, at: 50 });
  assert.equal(hereReducer(HERE_START, change('database', 'active')), HERE_START, 'a late step after the setup ended');
  assert.equal(hereReducer(HERE_START, { type: 'setupEnd', end: 'failed' }), HERE_START);

  const started = run(hereReducer, { ...HERE_START, stage: { stage: 'approve' } }, { type: 'setupStart', steps: ['database'], at: 10 });
  assert.equal(started.stage, null, 'a new setup forgets the last reach stage');
  const done = run(hereReducer, started, change('database', 'done'));
  assert.equal(done.setup.activeAt, 10);
  const active = run(hereReducer, done, change('start', 'active'), { type: 'setupEnd', end: 'done' });
  assert.deepEqual(active.setup, {
    steps: ['database'],
    changes: [
      { step: 'database', state: 'done' },
      { step: 'start', state: 'active' },
    ],
    activeAt: 50,
    end: 'done',
  });
});

test('found homes: once each, answered ones and those with a problem worth showing, in discovery order', () => {
  const servers = [
    { server: 'https://b', where: 'tailnet' },
    { server: 'http://a', where: 'here' },
    { server: 'https://b', where: 'here' },
    { server: 'https://c', where: 'tailnet' },
    { server: 'https://d', where: 'tailnet' },
    { server: 'https://e', where: 'tailnet' },
  ];
  const answers = new Map([
    ['http://a', { ok: true, instance: { ownerClaim: true } }],
    ['https://b', { ok: true, instance: {} }],
    ['https://c', { ok: false, problem: 'unreachable' }],
    ['https://d', { ok: false, problem: 'server-too-old' }],
  ]);
  assert.deepEqual(foundRows(servers, answers), [
    { server: 'https://b', where: 'tailnet', problem: null },
    { server: 'http://a', where: 'here', problem: 'no-owner' },
    { server: 'https://d', where: 'tailnet', problem: 'server-too-old' },
  ]);
});

test('a reach answer shows its problem unless the home stopped meanwhile', () => {
  const cases = [
    // [answer, problem shown]
    [{ ok: true, url: 'https://x' }, null],
    [{ ok: false, problem: { reason: 'notConnected' } }, { reason: 'notConnected' }],
    [{ ok: false, problem: { reason: 'stopped' } }, null],
    [{ ok: false }, null],
    [null, null],
  ];
  for (const [result, problem] of cases) {
    const state = run(runningCardReducer, RUNNING_CARD_START, { type: 'reachStart' }, { type: 'reachStage', stage: { stage: 'approve' } }, { type: 'reachAnswer', result });
    assert.deepEqual(state.reach, { busy: true, stage: { stage: 'approve' }, problem }, JSON.stringify(result));
    assert.equal(runningCardReducer(state, { type: 'reachEnd' }).reach.busy, false);
  }
  const restore = run(runningCardReducer, RUNNING_CARD_START, { type: 'openRestore', file: 'b' }, { type: 'pickRestore', file: 'a' }, { type: 'close' });
  assert.deepEqual([restore.dialog, restore.restoreFile], [null, 'a']);
});

test('the local screen: a held home is stopped with its hold, unless a backend runs from it', () => {
  const home = { installed: 'app', run: true, owner: true, held: false, heldUntil: null, url: null, publicUrl: null };
  const cases = [
    // [what, status, view]
    ['held until started', { ...home, held: true, phase: 'off' }, { kind: 'held', until: null }],
    ['held for a time', { ...home, held: true, heldUntil: 5, phase: 'stopped' }, { kind: 'held', until: 5 }],
    ['held and shared', { ...home, held: true, publicUrl: 'https://h.ts.net', phase: 'stopped' }, { kind: 'held', until: null }],
    ['held, its start failing', { ...home, held: true, phase: 'failing' }, { kind: 'held', until: null }],
    ['held, run by a restart', { ...home, held: true, phase: 'running', url: 'http://127.0.0.1:4100' }, { kind: 'running', server: 'http://127.0.0.1:4100' }],
    ['held, starting', { ...home, held: true, phase: 'starting' }, { kind: 'running', server: '' }],
    ['stopped here for good', { ...home, run: false, phase: 'off' }, { kind: 'form', ask: false }],
    ['not held', { ...home, phase: 'stopped' }, { kind: 'running', server: '' }],
  ];
  for (const [what, status, view] of cases) assert.deepEqual(classify(status, null), view, what);
});
