import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

import { ASSET_NAMES, SCRIPT_NAMES } from './build/outputs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.QM_SHELL_OUT ?? path.resolve(here, '../dist-stable/shell');

const named = (table, name, what) => {
  const file = table[name];
  if (!file) throw new Error(`the shell build made ${what} "${name}", which has no served name`);
  return file;
};

export default defineConfig({
  root: here,
  base: './',
  publicDir: 'public',
  logLevel: 'warn',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    manifest: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: path.resolve(here, 'index.html'),
      output: {
        entryFileNames: () => SCRIPT_NAMES.main,
        chunkFileNames: (chunk) => named(SCRIPT_NAMES, chunk.name, 'a script chunk'),
        assetFileNames: (asset) => {
          const name = path.basename(asset.names?.[0] ?? asset.name ?? '');
          return named(ASSET_NAMES, name, 'an asset');
        },
        manualChunks: (id) => {
          if (id.includes('/node_modules/preact/') || id.includes('/src/platform/')) return 'platform';
          return undefined;
        },
      },
    },
  },
});
