// The export suites that run other programs over our files (tests/peers): started by CTest
// as an integration test, apart from the unit run (vite.config.ts).
import { defineConfig } from 'vitest/config';
import base from './vite.config.ts';

export default defineConfig({ ...base, test: { ...base.test, include: ['tests/peers/**/*.peer.ts'], testTimeout: 120_000 } });
