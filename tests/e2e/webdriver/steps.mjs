// Steps more than one suite takes: the bridge commands a test runs itself, a second
// account's gpg home, and printing the print view to a PDF file through the system dialog.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { $t } from './harness.mjs';

/// The bridge of the rig `rigOf()` answers (suites start it in `before`): `call` runs a
/// command and answers its value, failing the test on an error; `seal` and `sealBytes`
/// encrypt a manifest and a file's content to the key `keyOf()` answers.
export function bridge(rigOf, keyOf = () => null) {
  const call = async (cmd, args = {}) => {
    const r = await rigOf().invoke(cmd, args);
    assert.ok(!('err' in r), `${cmd}: ${r.err}`);
    return r.ok;
  };
  const seal = (doc) => call('crypto_encrypt', { plaintext: JSON.stringify(doc), isBinary: false, recipients: [keyOf()], sign: false, wildcard: false });
  const sealBytes = (bytes) => call('crypto_encrypt_binary_b64', { plaintextB64: Buffer.from(bytes).toString('base64'), recipients: [keyOf()] });
  return { call, seal, sealBytes };
}

/// A gpg home of the test's own, for the other account of a two-account suite: `run`
/// answers gpg's stdout (with `status` also its status lines), unlocking keys with
/// `passphrase`.
export class GpgHome {
  constructor(prefix, passphrase) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.passphrase = passphrase;
  }

  run(args, input, { status = false, binary = false } = {}) {
    const base = ['--homedir', this.dir, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', this.passphrase, '--trust-model', 'always'];
    const r = spawnSync('gpg', [...base, ...(status ? ['--status-fd', '2'] : []), ...args], { input, encoding: binary ? 'buffer' : 'utf8' });
    if (r.status !== 0) throw new Error(`gpg ${args.join(' ')} failed: ${r.stderr}`);
    return status ? { out: r.stdout, status: String(r.stderr) } : r.stdout;
  }

  close() {
    spawnSync('gpgconf', ['--homedir', this.dir, '--kill', 'gpg-agent']);
    fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

/// Presses the open print view's Print button and answers the system dialog with `pdf`;
/// waits until the job has finished and the file holds something.
export async function printToPdf(rig, b, pdf) {
  await $t(b, 'print-button').click();
  await b.waitUntil(async () => (await rig.invoke('test_answer_print_dialog', { path: pdf })).ok === true, {
    timeout: 20000,
    interval: 200,
    timeoutMsg: 'the print dialog was not answered',
  });
  await b.waitUntil(async () => (await rig.invoke('test_print_outcomes')).ok?.length === 1, { timeout: 30000 });
  assert.deepEqual((await rig.invoke('test_print_outcomes')).ok, ['finished']);
  await b.waitUntil(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 0, { timeout: 10000 });
}
