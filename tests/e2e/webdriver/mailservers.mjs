// Real mail servers for the page suites: Dovecot (plain IMAP on loopback, one user with a
// maildir home owned by nobody; with `tls` also IMAPS with a throwaway self-signed
// certificate) and the aiosmtpd sink of tests/fakes (no TLS), each in a directory of its
// own and in its own process group, stopped by `stop()`.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { freePort, sleep, startChild, stopChild } from './harness.mjs';

const accepts = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => (c.destroy(), resolve(true)));
    c.once('error', () => resolve(false));
  });

export class Dovecot {
  static USER = 'alice';
  static PASSWORD = 'imap secret';

  /// With `tls`, `imaps` is a port with TLS from the first byte and `certPem` the server's
  /// self-signed certificate (no authority signed it).
  static async start(dir, { tls = false } = {}) {
    const d = new Dovecot();
    d.dir = dir;
    fs.mkdirSync(path.join(dir, 'home'), { recursive: true });
    let ssl = ['ssl = no'];
    let imaps = 0;
    if (tls) {
      d.certPem = path.join(dir, 'cert.pem');
      const made = spawnSync('openssl', [
        'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
        '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
        '-keyout', path.join(dir, 'key.pem'), '-out', d.certPem,
      ], { encoding: 'utf8' });
      if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
      ssl = ['ssl = yes', `ssl_cert = <${d.certPem}`, `ssl_key = <${path.join(dir, 'key.pem')}`, 'ssl_min_protocol = TLSv1.2'];
      imaps = await freePort();
      d.imaps = imaps;
    }
    const nobody = spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).stdout.trim();
    const nogroup = spawnSync('id', ['-g', 'nobody'], { encoding: 'utf8' }).stdout.trim();
    fs.chownSync(path.join(dir, 'home'), Number(nobody), Number(nogroup));
    fs.writeFileSync(path.join(dir, 'passwd'), `${Dovecot.USER}:{PLAIN}${Dovecot.PASSWORD}\n`);
    d.imap = await freePort();
    const conf = [
      `base_dir = ${dir}/run`,
      `state_dir = ${dir}/state`,
      `log_path = ${dir}/dovecot.log`,
      'protocols = imap',
      'listen = 127.0.0.1',
      ...ssl,
      'disable_plaintext_auth = no',
      'auth_mechanisms = plain login',
      'auth_failure_delay = 0',
      `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${dir}/passwd\n}`,
      `userdb {\n  driver = static\n  args = uid=${nobody} gid=${nogroup} home=${dir}/home/%u\n}`,
      'mail_location = maildir:~/Maildir',
      'first_valid_uid = 1',
      'first_valid_gid = 1',
      `service imap-login {\n  inet_listener imap {\n    port = ${d.imap}\n  }\n  inet_listener imaps {\n    port = ${imaps}\n${tls ? '    ssl = yes\n' : ''}  }\n  chroot =\n}`,
      'service anvil {\n  chroot =\n}',
      '',
    ].join('\n');
    fs.writeFileSync(path.join(dir, 'dovecot.conf'), conf);
    d.child = startChild('/usr/sbin/dovecot', ['-F', '-c', path.join(dir, 'dovecot.conf')], { stdio: 'ignore' });
    for (let i = 0; i < 400; i++) {
      if ((await accepts(d.imap)) && (!tls || (await accepts(d.imaps)))) return d;
      if (d.child.exitCode !== null) break;
      await sleep(50);
    }
    throw new Error(`dovecot did not start: ${fs.existsSync(path.join(dir, 'dovecot.log')) ? fs.readFileSync(path.join(dir, 'dovecot.log'), 'utf8') : ''}`);
  }

  /// Puts a message into the user's inbox as if it had just been delivered.
  deliver(name, raw) {
    const nobody = Number(spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).stdout.trim());
    const nogroup = Number(spawnSync('id', ['-g', 'nobody'], { encoding: 'utf8' }).stdout.trim());
    let p = path.join(this.dir, 'home');
    for (const part of [Dovecot.USER, 'Maildir']) {
      p = path.join(p, part);
      fs.mkdirSync(p, { recursive: true });
      fs.chownSync(p, nobody, nogroup);
    }
    for (const sub of ['new', 'cur', 'tmp']) {
      fs.mkdirSync(path.join(p, sub), { recursive: true });
      fs.chownSync(path.join(p, sub), nobody, nogroup);
    }
    const file = path.join(p, 'new', `${Date.now()}.${name}.test`);
    fs.writeFileSync(file, raw.replace(/\r?\n/g, '\r\n'));
    fs.chownSync(file, nobody, nogroup);
  }

  /// The messages of a folder ("" is the inbox), as their raw texts.
  messages(folder) {
    const base = path.join(this.dir, 'home', Dovecot.USER, 'Maildir', folder ? `.${folder}` : '');
    const out = [];
    for (const sub of ['new', 'cur']) {
      const d = path.join(base, sub);
      if (fs.existsSync(d)) for (const f of fs.readdirSync(d)) out.push(fs.readFileSync(path.join(d, f), 'utf8'));
    }
    return out;
  }

  stop() {
    return stopChild(this.child);
  }
}

export class SmtpSink {
  static USER = 'sender';
  static PASSWORD = 'smtp secret';

  static async start(dir, sinkScript) {
    const s = new SmtpSink();
    s.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    s.child = startChild('/usr/bin/python3', [sinkScript, '--dir', dir, '--mode', 'none', '--user', SmtpSink.USER, '--password', SmtpSink.PASSWORD], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    s.port = await new Promise((resolve, reject) => {
      let buf = '';
      const timer = setTimeout(() => reject(new Error('smtp sink did not start')), 20000);
      s.child.stdout.on('data', (chunk) => {
        buf += chunk;
        const m = /^READY (.*)$/m.exec(buf);
        if (m) {
          clearTimeout(timer);
          resolve(JSON.parse(m[1]).port);
        }
      });
    });
    return s;
  }

  /// Every accepted message: {from, to, data}.
  messages() {
    const file = path.join(this.dir, 'messages.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l)
      .map((l) => {
        const m = JSON.parse(l);
        return { from: m.from, to: m.to, data: Buffer.from(m.dataB64, 'base64').toString('utf8') };
      });
  }

  stop() {
    return stopChild(this.child);
  }
}
