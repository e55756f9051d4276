// Checks that the shell's build left exactly the served files: no extra
// chunk, manifest, source map or inlined asset slipped in, none is missing.
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { EXPECTED } from './outputs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.QM_SHELL_OUT ?? path.resolve(here, '../../dist-stable/shell');

async function list(dir, prefix = '') {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const name = prefix + entry.name;
    if (entry.isDirectory()) found.push(...(await list(path.join(dir, entry.name), `${name}/`)));
    else found.push(name);
  }
  return found;
}

const made = (await list(outDir)).sort();
const extra = made.filter((f) => !EXPECTED.includes(f));
const missing = EXPECTED.filter((f) => !made.includes(f));
if (extra.length || missing.length) {
  for (const f of extra) console.error(`shell build: unexpected output ${f}`);
  for (const f of missing) console.error(`shell build: missing output ${f}`);
  process.exit(1);
}
