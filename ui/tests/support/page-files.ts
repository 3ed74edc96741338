// Set up before every page test: `fetch` of a file the page build would serve from its own
// files (a `?url` import, such as the Argon2 module) reads it from the checkout, as the
// native shell serves it in the app. Every other address goes to Node's fetch unchanged.
import { readFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// A string, not a URL object: the browser environments bring their own URL class.
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const nodeFetch = globalThis.fetch;

globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
  if (typeof input === 'string' && input.startsWith('/node_modules/')) {
    const bytes = await readFile(resolve(root, `.${input}`));
    const type = input.endsWith('.wasm') ? 'application/wasm' : 'application/octet-stream';
    return new Response(bytes, { headers: { 'Content-Type': type } });
  }
  return nodeFetch(input, init);
};
