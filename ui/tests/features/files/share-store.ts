// The service's file store with sharing, behind the fake service, and the key session's
// share keys beside it: what the share dialog's flows meet. Every step that matters for
// their order (a new share key, the service's changes, a refresh of the loaded share keys)
// goes to one log, and every manifest and content stays readable as the keys it names.
import { bytesToBase64, base64ToBytes } from '../../../src/lib/base64';
import type { FakeBridge } from '../../support/fake-bridge';
import { FakeKeySession, seal, unseal } from '../../support/fake-key-session';
import type { FakeService, SeenRequest } from '../../support/fake-service';

export const OWN = 'OWN-KEY';

export interface Folder {
  id: string;
  parentId: string | null;
  headersBlob: string;
  shareId?: string | null;
}
export interface File {
  id: string;
  parentId: string | null;
  headersBlob: string;
  ciphertextBlob: string;
  version: number;
  shareId?: string | null;
}

export const sealedText = (text: string, keys: string[] = [OWN]) => seal({ keys, signed: false, binary: false, text });
export const sealedBytes = (text: string, keys: string[] = [OWN]) =>
  bytesToBase64(new TextEncoder().encode(seal({ keys, signed: false, binary: true, text })));
export const keysOf = (message: string) => unseal(message).keys;
export const contentKeysOf = (b64: string) => unseal(base64ToBytes(b64)).keys;

const reply = (status: number, body?: unknown) => ({ status, body });

export class ShareStore {
  folders: Folder[] = [];
  files: File[] = [];
  shares: Record<string, { version: number; publicKeyArmored: string }> = {};
  log: string[] = [];
  keys: FakeKeySession;
  /// Version conflicts still to answer, by file id.
  conflicts = new Map<string, number>();
  /// Replacements of these files fail with 500.
  broken = new Set<string>();
  /// The answer to GET /api/shares/{id}.
  shareDoc: unknown = null;

  constructor(
    private bridge: FakeBridge,
    private svc: FakeService,
  ) {
    this.keys = new FakeKeySession(bridge);
    const generate = bridge.handlers.get('share_generate_key')!;
    bridge.on('share_generate_key', (a) => {
      this.log.push('newShare');
      return generate(a);
    });
    const refresh = bridge.handlers.get('share_refresh')!;
    bridge.on('share_refresh', (a) => {
      this.log.push('refreshShareKeys');
      return refresh(a);
    });
    // A share key's fingerprint is the one the key session reports for it.
    bridge.on('crypto_parse_public_key', ({ armored }) => {
      const m = /^SHAREKEY (\S+) v(\d+)$/.exec(armored as string);
      return { userIds: [], fingerprint: m ? `sfp-${m[1]}-${m[2]}` : `fp-${armored as string}`, isPrivate: false, canEncrypt: true };
    });
    bridge.on('store_list_outbox', () => []);
    bridge.on('store_list_file_folders', () => []);
    bridge.on('store_list_files', () => []);
    svc.onPrefix('GET /api/keys/', (r) => ({ body: { publicKeyArmored: `KEY-${decodeURIComponent(r.path.split('/')[3]!)}` } }));
    svc.on('GET /api/folders', () => ({ body: { rows: this.folders.map((f) => ({ createdAt: '', ...f })), shares: this.shares, sharedFiles: [] } }));
    svc.onPrefix('GET /api/files?', (r) => {
      const folder = new URLSearchParams(r.path.split('?')[1]).get('folder');
      const rows = this.files.filter((f) => f.parentId === folder).map(({ ciphertextBlob: _c, ...row }) => ({ sizeBytes: 1, createdAt: '', ...row }));
      return { body: { rows, total: rows.length, pageSize: rows.length || 50 } };
    });
    svc.onPrefix('GET /api/shares/', () => (this.shareDoc ? { body: this.shareDoc } : reply(404, { error: 'not_found' })));
    svc.onPrefix('POST /api/files/folders/', (r) => this.share(r, 'folder'));
    svc.onPrefix('DELETE /api/files/folders/', (r) => this.unshare(r, 'folder'));
    svc.onPrefix('PATCH /api/folders/', (r) => {
      const f = this.folders.find((x) => x.id === decodeURIComponent(r.path.split('/')[3]!));
      if (!f) return reply(404, { error: 'not_found' });
      f.headersBlob = JSON.parse(r.body!).headersBlob;
      this.log.push(`folder ${f.id}`);
      return reply(200, { ok: true });
    });
    svc.onPrefix('GET /api/files/', (r) => {
      const f = this.file(r);
      return f ? { body: { headersBlob: f.headersBlob, ciphertextBlob: f.ciphertextBlob, version: f.version } } : reply(404, { error: 'not_found' });
    });
    svc.onPrefix('PATCH /api/files/', (r) => this.replace(r));
    svc.onPrefix('POST /api/files/', (r) => this.share(r, 'file'));
    svc.onPrefix('DELETE /api/files/', (r) => this.unshare(r, 'file'));
  }

  private file(r: SeenRequest): File | undefined {
    const id = decodeURIComponent(r.path.split('?')[0]!.split('/')[3]!);
    return this.files.find((f) => f.id === id);
  }

  private share(r: SeenRequest, kind: 'folder' | 'file') {
    const id = decodeURIComponent(r.path.split('/')[kind === 'folder' ? 4 : 3]!);
    const body = JSON.parse(r.body!);
    this.log.push(`POST share ${Object.keys(body).join(',')}`);
    const target = kind === 'folder' ? this.folders.find((f) => f.id === id) : this.files.find((f) => f.id === id);
    if (!target) return reply(404, { error: 'not_found' });
    if (target.shareId) return reply(409, { error: 'already_shared' });
    target.shareId = body.id;
    if (kind === 'folder') for (const f of this.subtree(id)) f.shareId = body.id;
    this.shares[body.id] = { version: 1, publicKeyArmored: body.publicKey };
    this.keys.served.add(`${body.id}:1`);
    return reply(201, { share: { id: body.id, version: 1, fingerprint: `sfp-${body.id}-1` } });
  }

  private unshare(r: SeenRequest, kind: 'folder' | 'file') {
    const id = decodeURIComponent(r.path.split('/')[kind === 'folder' ? 4 : 3]!);
    this.log.push('DELETE share');
    const target = kind === 'folder' ? this.folders.find((f) => f.id === id) : this.files.find((f) => f.id === id);
    if (!target?.shareId) return reply(404, { error: 'not_shared' });
    delete this.shares[target.shareId];
    for (const f of [...this.folders, ...this.files]) if (f.shareId === target.shareId) f.shareId = null;
    return reply(204);
  }

  private replace(r: SeenRequest) {
    const f = this.file(r);
    if (!f) return reply(404, { error: 'not_found' });
    const field = (n: string) => r.fields?.find(([k]) => k === n)?.[1];
    const left = this.conflicts.get(f.id) ?? 0;
    if (left > 0) {
      this.conflicts.set(f.id, left - 1);
      f.version += 1;
      this.log.push(`conflict ${f.id}`);
      return reply(409, { error: 'version_conflict', currentVersion: f.version });
    }
    if (this.broken.has(f.id)) return reply(500, { error: 'internal' });
    if (field('expectedVersion') !== undefined && Number(field('expectedVersion')) !== f.version) {
      return reply(409, { error: 'version_conflict', currentVersion: f.version });
    }
    f.headersBlob = field('headersBlob') ?? f.headersBlob;
    f.ciphertextBlob = bytesToBase64(r.files![0]!.bytes);
    f.version += 1;
    this.log.push(`file ${f.id}`);
    return { status: 200, body: { ok: true }, headers: [['X-File-Version', String(f.version)]] as Array<[string, string]> };
  }

  subtree(id: string): Folder[] {
    const out = this.folders.filter((f) => f.id === id);
    for (let i = 0; i < out.length; i++) out.push(...this.folders.filter((f) => f.parentId === out[i]!.id));
    return out;
  }

  /// A folder "team" holding a subfolder "sub"; files a, b in team and c in sub.
  seedTree(keys: string[] = [OWN]): this {
    this.folders = [
      { id: 'team', parentId: null, headersBlob: sealedText('{"name":"Team"}', keys) },
      { id: 'sub', parentId: 'team', headersBlob: sealedText('{"name":"Sub"}', keys) },
      { id: 'other', parentId: null, headersBlob: sealedText('{"name":"Other"}') },
    ];
    this.files = [
      { id: 'a', parentId: 'team', headersBlob: sealedText('{"filename":"a.txt"}', keys), ciphertextBlob: sealedBytes('alpha', keys), version: 1 },
      { id: 'b', parentId: 'team', headersBlob: sealedText('{"filename":"b.txt"}', keys), ciphertextBlob: sealedBytes('beta', keys), version: 1 },
      { id: 'c', parentId: 'sub', headersBlob: sealedText('{"filename":"c.txt"}', keys), ciphertextBlob: sealedBytes('gamma', keys), version: 1 },
      { id: 'solo', parentId: null, headersBlob: sealedText('{"filename":"solo.txt"}', keys), ciphertextBlob: sealedBytes('solo', keys), version: 1 },
      { id: 'elsewhere', parentId: 'other', headersBlob: sealedText('{"filename":"e.txt"}'), ciphertextBlob: sealedBytes('e'), version: 1 },
    ];
    return this;
  }

  /// The keys every manifest and content of the items are encrypted to.
  keysOfItems(ids: string[]): Record<string, string[]> {
    const out: Record<string, string[]> = {};
    for (const f of this.folders) if (ids.includes(f.id)) out[f.id] = keysOf(f.headersBlob);
    for (const f of this.files) {
      if (!ids.includes(f.id)) continue;
      out[f.id] = keysOf(f.headersBlob);
      out[`${f.id}.content`] = contentKeysOf(f.ciphertextBlob);
    }
    return out;
  }
}
