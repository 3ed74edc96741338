import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// The build writes dist/index.html and content-hashed files under dist/assets/, which the
// native shell embeds and serves by path from the application's own scheme. The embedded
// fonts keep their names under dist/assets/fonts/: the print page's fixed style sheet,
// which the page's policy admits by its hash, names them.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // WebKitGTK supports module preloads natively; no inline helper is wanted under the CSP.
    modulePreload: { polyfill: false },
    // Nothing is inlined as a data: URL; every asset is a file of its own.
    assetsInlineLimit: 0,
    sourcemap: false,
    rolldownOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.woff2')) ? 'assets/fonts/[name][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
    reportCompressedSize: false,
  },
  // Workers are modules, like the page.
  worker: { format: 'es' },
  server: { port: 1420, strictPort: true },
  // Component tests mount the browser build of Svelte.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // The page's own files (such as the Argon2 module) are fetched from the checkout.
    setupFiles: ['tests/support/page-files.ts'],
    // The first import of a suite compiles its modules; a busy machine can take seconds.
    testTimeout: 30_000,
  },
});
