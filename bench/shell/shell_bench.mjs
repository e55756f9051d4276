#!/usr/bin/env node
// The shell app's weight and its first screen.
//
//   node bench/shell/shell_bench.mjs [--runs N] [--build DIR]
//
// Sizes: the shell's JavaScript and CSS as the bundle stores them (one brotli
// stream per file, quality 11 as the packer writes them), beside their plain
// size. Time: from navigation start to the first interactive welcome screen
// (the place choice with its Continue button enabled) in headless Chromium,
// served by the real bundle answerer with a bridge that answers at once; the
// plain starting page's load in the same run is the floor it is compared to.
// Prints each run, the medians and their ratio, and the machine's load.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = Number(option('--runs', 15));
const build = path.resolve(option('--build', path.join(root, 'build/debug')));
process.env.QM_BUNDLE_SERVE ??= path.join(build, 'bin/bundle-serve');
process.env.QM_SECURITY_POLICY ??= path.join(root, 'tests/bundle/fixture/security-policy.txt');

const { startEnvironment } = await import(path.join(root, 'tests/pages/harness.mjs'));

function sizes() {
  const dir = path.join(root, 'pages/dist-stable/shell/assets');
  const totals = { js: { plain: 0, stored: 0, files: 0 }, css: { plain: 0, stored: 0, files: 0 } };
  const mainPath = { js: 0, css: 0 };
  for (const name of readdirSync(dir)) {
    const kind = name.endsWith('.js') ? 'js' : name.endsWith('.css') ? 'css' : null;
    if (!kind) continue;
    const bytes = readFileSync(path.join(dir, name));
    const stored = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    totals[kind].plain += statSync(path.join(dir, name)).size;
    totals[kind].stored += stored;
    totals[kind].files += 1;
    // what a window loads before its first screen: main, platform, the stylesheet, en and one language
    if (/^(main|platform|en|zh-Hans)-/.test(name)) mainPath[kind] += stored;
  }
  return { totals, mainPath };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { totals, mainPath } = sizes();
for (const kind of ['js', 'css'])
  console.log(
    `${kind.toUpperCase()}: ${totals[kind].files} files, ${totals[kind].plain} bytes plain, ${totals[kind].stored} bytes stored (brotli), ratio ${(totals[kind].stored / totals[kind].plain).toFixed(3)}`,
  );
console.log(`loaded before the first screen (main, platform, en, zh-Hans, CSS): ${mainPath.js + mainPath.css} bytes stored`);

const env = await startEnvironment({ bundle: 'embedded' });
const replies = {
  runners_list: { ok: [] },
  setup_state_get: { ok: null },
  local_server_status: { ok: { bundled: true, installed: 'none', run: false } },
  welcome_mode_take: { ok: null },
  link_take: { ok: null },
};
const shellTimes = [];
const plainTimes = [];
try {
  for (let i = 0; i < runs; i++) {
    const shell = await env.open('/shell/index.html', {
      bridge: { label: 'welcome', replies },
      storage: { 'tandrel.desktop.locale': '"zh-Hans"' },
    });
    const ms = await shell.page.evaluate(
      () =>
        new Promise((resolve) => {
          const ready = () => {
            const button = document.querySelector('main.screen-choose .button.primary');
            return button && !button.disabled;
          };
          if (ready()) return resolve(performance.now());
          new MutationObserver((_, observer) => {
            if (ready()) {
              observer.disconnect();
              resolve(performance.now());
            }
          }).observe(document, { subtree: true, childList: true, attributes: true });
        }),
    );
    await shell.close();
    const plain = await env.open('/starting.html', { bridge: null });
    const plainMs = await plain.page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
    await plain.close();
    shellTimes.push(ms);
    plainTimes.push(plainMs);
    console.log(`run ${i + 1}: welcome interactive ${ms.toFixed(1)} ms, starting page loaded ${plainMs.toFixed(1)} ms`);
  }
} finally {
  await env.close();
}
const s = median(shellTimes);
const p = median(plainTimes);
console.log(`median: welcome interactive ${s.toFixed(1)} ms; plain starting page ${p.toFixed(1)} ms; ratio ${(s / p).toFixed(2)}`);
console.log(`machine: ${cpus().length} cores, load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
