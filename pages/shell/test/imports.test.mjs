// The pages' modules import one way: a cycle between two screens once made
// each depend on the other's internals, and the bundler orders such modules
// silently, so a value read at load time can be undefined.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const pages = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ROOTS = [path.join(pages, 'shell/src'), path.join(pages, 'static')];
const MODULE = /\.(?:m?js|jsx)$/;
// Static imports and re-exports with a relative specifier; comments and
// strings elsewhere do not start a line with `import` or `export`.
const IMPORT = /^\s*(?:import|export)\s[^;]*?\bfrom\s*['"](\.{1,2}\/[^'"]+)['"]|^\s*import\s*['"](\.{1,2}\/[^'"]+)['"]/gm;

async function modules(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...(await modules(full)));
    else if (MODULE.test(entry.name)) found.push(full);
  }
  return found;
}

export async function importGraph(roots) {
  const graph = new Map();
  for (const root of roots)
    for (const file of await modules(root)) {
      const text = await readFile(file, 'utf8');
      const targets = [...text.matchAll(IMPORT)]
        .map((m) => path.resolve(path.dirname(file), m[1] ?? m[2]))
        .filter((target) => MODULE.test(target)); // stylesheets end no cycle
      graph.set(file, targets);
    }
  return graph;
}

// The first cycle found, as the files along it, or null.
export function findCycle(graph) {
  const state = new Map(); // file -> 'open' while on the path, 'done' after
  const trail = [];
  const visit = (file) => {
    if (state.get(file) === 'done') return null;
    if (state.get(file) === 'open') return [...trail.slice(trail.indexOf(file)), file];
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    state.set(file, 'done');
    return null;
  };
  for (const file of graph.keys()) {
    const cycle = visit(file);
    if (cycle) return cycle;
  }
  return null;
}

test('the check finds a cycle through several modules, and none in a tree', () => {
  const graph = new Map([
    ['a', ['b', 'd']],
    ['b', ['c']],
    ['c', ['a']],
    ['d', []],
  ]);
  assert.deepEqual(findCycle(graph), ['a', 'b', 'c', 'a']);
  graph.set('c', ['d']);
  assert.equal(findCycle(graph), null);
});

test('no module of the pages imports itself back', async () => {
  const graph = await importGraph(ROOTS);
  assert.ok(graph.size > 20, `only ${graph.size} modules found`);
  for (const [file, targets] of graph)
    for (const target of targets) assert.ok(graph.has(target), `${path.relative(pages, file)} imports a missing ${path.relative(pages, target)}`);
  const cycle = findCycle(graph);
  assert.equal(cycle, null, cycle && `import cycle: ${cycle.map((f) => path.relative(pages, f)).join(' -> ')}`);
});
