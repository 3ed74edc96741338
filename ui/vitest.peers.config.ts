// The export suites that run other programs over our files (tests/peers): started by CTest
// as an integration test, apart from the unit run (vite.config.ts).
import { defineConfig } from 'vitest/config';
import base from './vite.config.ts';

// One file at a time: two LibreOffice or Java start-ups at once starve each other.
export default defineConfig({
  ...base,
  test: { ...base.test, include: ['tests/peers/**/*.peer.ts'], testTimeout: 300_000, fileParallelism: false },
});
