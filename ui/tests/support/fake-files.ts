// The native side of the encrypted files, in memory: file and folder rows with their
// content, the outbox, the kv table (the bridge's own), the deletion log's reasons, and a
// reversible stand-in for encryption to keys (text and binary) that decrypts only what was
// encrypted to a key this device holds. Shared by the files suites.
import { base64ToBytes, bytesToBase64 } from '../../src/lib/base64';
import type { FileFolderRow, FileRow } from '../../src/lib/native/files';
import type { OutboxEntry } from '../../src/lib/native/offline';
import { pendingChangeIds, PROMOTED_KEY } from '../../src/lib/files/queue';
import type { FakeBridge } from './fake-bridge';
import { OWN_KEY } from './fake-address-book';

export { OWN_KEY };

export interface StoredFile extends FileRow {
  content: string | null;
}

const utf8 = (s: string) => new TextEncoder().encode(s);
const fromUtf8 = (b: Uint8Array) => new TextDecoder().decode(b);

export const sealText = (text: string, keys: string[] = [OWN_KEY]) => `SEALED(${keys.join('|')}):${text}`;
export const sealBytes = (plainB64: string, keys: string[] = [OWN_KEY]) => bytesToBase64(utf8(`BIN(${keys.join('|')}):${plainB64}`));
/// Ciphertext (base64) of a text's bytes, as the fake encryption makes it.
export const cipherOf = (text: string, keys: string[] = [OWN_KEY]) => sealBytes(bytesToBase64(utf8(text)), keys);
export const manifest = (filename: string, keys: string[] = [OWN_KEY], contentType = 'text/plain', sizeBytes = 3) =>
  sealText(JSON.stringify({ filename, contentType, sizeBytes, uploadedAt: '2026-12-01T00:00:00.000Z' }), keys);
export const folderManifest = (name: string, keys: string[] = [OWN_KEY], kind?: string) =>
  sealText(JSON.stringify({ name, createdAt: '2026-12-01T00:00:00.000Z', ...(kind ? { kind } : {}) }), keys);

export class FakeFiles {
  files = new Map<string, StoredFile>();
  folders = new Map<string, FileFolderRow & { deletedAt: string | null }>();
  outbox: OutboxEntry[] = [];
  deletions: Array<{ id: string; reason: string | undefined }> = [];
  /// Keys this device can decrypt with.
  held = new Set([OWN_KEY]);
  /// Loaded share keys: share id → fingerprints.
  shareKeys: Array<{ shareId: string; version: number; fingerprint: string }> = [];
  private nextRow = 1;
  private nextOp = 1;

  constructor(private bridge: FakeBridge) {
    const file = (id: unknown) => {
      const f = this.files.get(id as string);
      if (!f) throw `file not found: ${id as string}`;
      return f;
    };
    const unsealText = (armored: string) => {
      const m = /^SEALED\(([^)]*)\):([\s\S]*)$/.exec(armored);
      if (!m || !m[1]!.split('|').some((k) => this.held.has(k))) throw 'decryption failed: no usable key';
      return m[2]!;
    };
    const unsealBytes = (b64: string) => {
      const m = /^BIN\(([^)]*)\):([\s\S]*)$/.exec(fromUtf8(base64ToBytes(b64)));
      if (!m || !m[1]!.split('|').some((k) => this.held.has(k))) throw 'decryption failed: no usable key';
      return m[2]!;
    };
    bridge
      .on('crypto_encrypt', ({ plaintext, recipients }) => sealText(plaintext as string, recipients as string[]))
      .on('crypto_decrypt_text', ({ armored }) => unsealText(armored as string))
      .on('crypto_encrypt_binary_b64', ({ plaintextB64, recipients }) => sealBytes(plaintextB64 as string, recipients as string[]))
      .on('crypto_decrypt_binary_b64', ({ ciphertextB64 }) => unsealBytes(ciphertextB64 as string))
      .on('crypto_parse_public_key', ({ armored }) => ({ userIds: [], fingerprint: `FP-${armored as string}`, isPrivate: false, canEncrypt: true }))
      .on('share_fingerprints', () => this.shareKeys)
      .on('share_refresh', () => [])
      .on('sync_push', () => ({ pushed: 0, dropped: 0, failed: 0, lastError: null }))
      .on('store_list_files', ({ trashed }) =>
        [...this.files.values()]
          .filter((f) => (f.deletedAt !== null) === trashed)
          .sort((a, b) => b.createdAt.localeCompare(a.createdAt))
          .map(({ content, ...row }) => ({ ...row, hasContent: content !== null })),
      )
      .on('store_list_file_folders', () =>
        [...this.folders.values()].filter((f) => f.deletedAt === null).map(({ deletedAt: _d, ...row }) => row),
      )
      .on('store_upsert_file', (a) => {
        // As the store: a row with a change queued for it is left as it is.
        if (pendingChangeIds(this.outbox).has(a.id as string)) return null;
        const old = this.files.get(a.id as string);
        const same = old?.headersBlob === a.headersBlob;
        this.files.set(a.id as string, {
          ...(old ?? this.blank(a.id as string)),
          parentId: (a.parentId as string | null) ?? null,
          headersBlob: a.headersBlob as string,
          sizeBytes: a.sizeBytes as number,
          createdAt: old?.createdAt ?? (a.createdAt as string),
          deletedAt: (a.deletedAt as string | null) ?? null,
          version: (a.version as number | null) ?? 0,
          name: same ? (old?.name ?? null) : null,
          contentType: same ? (old?.contentType ?? null) : null,
        });
        return null;
      })
      .on('store_upsert_file_folder', (a) => {
        const old = this.folders.get(a.id as string);
        const same = old?.headersBlob === a.headersBlob;
        this.folders.set(a.id as string, {
          id: a.id as string,
          parentId: (a.parentId as string | null) ?? null,
          headersBlob: a.headersBlob as string,
          createdAt: a.createdAt as string,
          deletedAt: (a.deletedAt as string | null) ?? null,
          name: same ? (old?.name ?? null) : null,
          kind: same ? (old?.kind ?? null) : null,
          keep: old?.keep ?? false,
        });
        return null;
      })
      .on('store_set_file_name', ({ id, name, contentType }) => {
        Object.assign(file(id), { name, contentType });
        return null;
      })
      .on('store_set_file_folder_name', ({ id, name, kind }) => {
        const f = this.folders.get(id as string);
        if (f) Object.assign(f, { name, kind: kind ?? null });
        return null;
      })
      .on('store_file_set_parent', ({ id, parentId }) => {
        file(id).parentId = (parentId as string | null) ?? null;
        return null;
      })
      .on('store_file_set_deleted', ({ id, deletedAt }) => {
        file(id).deletedAt = (deletedAt as string | null) ?? null;
        return null;
      })
      .on('store_file_folder_set_deleted', ({ id, deletedAt }) => {
        const f = this.folders.get(id as string);
        if (f) f.deletedAt = (deletedAt as string | null) ?? null;
        return null;
      })
      .on('store_file_set_headers', ({ id, headersBlob }) => {
        Object.assign(file(id), { headersBlob, name: null, contentType: null });
        return null;
      })
      .on('store_set_file_version', ({ id, version }) => {
        file(id).version = version as number;
        return null;
      })
      .on('store_mark_file_server_purged', ({ id }) => {
        const f = file(id);
        if (!f.serverPurgedAt) Object.assign(f, { deletedAt: f.deletedAt ?? 'NOW', serverPurgedAt: 'NOW' });
        return null;
      })
      .on('store_delete_file', ({ id, reason }) => {
        this.files.delete(id as string);
        this.deletions.push({ id: id as string, reason: reason as string | undefined });
        return null;
      })
      .on('store_delete_file_folder', ({ id }) => {
        this.folders.delete(id as string);
        this.deletions.push({ id: id as string, reason: 'folder' });
        return null;
      })
      .on('store_insert_local_file', (a) => {
        this.files.set(a.id as string, {
          ...this.blank(a.id as string),
          parentId: (a.parentId as string | null) ?? null,
          headersBlob: a.headersBlob as string,
          sizeBytes: a.sizeBytes as number,
          createdAt: a.createdAt as string,
          content: a.contentB64 as string,
        });
        return null;
      })
      .on('store_clone_purged_file_for_reupload', ({ id, newId }) => {
        const f = file(id);
        if (f.content === null) throw "this file's contents were never downloaded to this device, so it cannot be restored";
        this.files.delete(id as string);
        this.files.set(newId as string, { ...f, id: newId as string, deletedAt: null, serverPurgedAt: null });
        return { id: newId, parentId: f.parentId, headersBlob: f.headersBlob, sizeBytes: f.sizeBytes };
      })
      .on('store_file_content_b64', ({ id }) => {
        const c = file(id).content;
        if (c === null) throw 'file content not synced';
        return c;
      })
      // The content decrypted in one trip, as the store: its bytes as a list of numbers.
      .on('store_file_decrypt_bin', ({ id }) => {
        const c = file(id).content;
        if (c === null) throw 'file content not synced';
        return Array.from(base64ToBytes(unsealBytes(c)));
      })
      .on('store_file_has_content', ({ id }) => this.files.get(id as string)?.content != null)
      .on('store_replace_file_content', ({ id, contentB64, sizeBytes }) => {
        Object.assign(file(id), { content: contentB64, sizeBytes });
        return null;
      })
      .on('store_clear_file_content', ({ id }) => {
        file(id).content = null;
        return null;
      })
      .on('store_copy_file_content', ({ fromId, toId }) => {
        file(toId).content = file(fromId).content;
        // As the store: the promotion is recorded in the same step.
        if ((fromId as string).startsWith('local:')) {
          const pairs = JSON.parse(this.bridge.kv.get(PROMOTED_KEY) || '[]') as unknown[];
          this.bridge.kv.set(PROMOTED_KEY, JSON.stringify([...pairs, [fromId, toId]]));
        }
        return null;
      })
      .on('store_files_needing_content', ({ limit }) =>
        [...this.files.values()]
          .filter((f) => f.deletedAt === null && f.content === null)
          .slice(0, limit as number)
          .map((f) => f.id),
      )
      .on('store_list_outbox', () => this.outbox)
      .on('outbox_enqueue', ({ kind, payloadJson }) => {
        const opId = `op${this.nextOp++}`;
        this.outbox.push({ id: this.nextRow++, opId, kind: kind as string, payloadJson: payloadJson as string, attempts: 0, lastAttemptAt: null });
        return opId;
      })
      .on('outbox_remove', ({ id }) => {
        this.outbox = this.outbox.filter((e) => e.id !== id);
        return null;
      })
      .on('outbox_bump', ({ id }) => {
        for (const e of this.outbox) if (e.id === id) Object.assign(e, { attempts: e.attempts + 1, lastAttemptAt: String(Math.floor(Date.now() / 1000)) });
        return null;
      })
      .on('drive_home_folder', () => null)
      .on('drive_activity_update', () => null);
  }

  private blank(id: string): StoredFile {
    return {
      id,
      parentId: null,
      headersBlob: '',
      sizeBytes: 0,
      createdAt: '2026-12-01T00:00:00Z',
      deletedAt: null,
      hasContent: false,
      version: 0,
      serverPurgedAt: null,
      name: null,
      contentType: null,
      keep: false,
      content: null,
    };
  }

  addFile(f: Partial<StoredFile> & { id: string }): StoredFile {
    const row = { ...this.blank(f.id), headersBlob: manifest(f.id), content: cipherOf(`content of ${f.id}`), ...f };
    this.files.set(f.id, row);
    return row;
  }
  addFolder(id: string, parentId: string | null = null, name = id, keys: string[] = [OWN_KEY]): void {
    this.folders.set(id, { id, parentId, headersBlob: folderManifest(name, keys), createdAt: '2026-12-01T00:00:00Z', deletedAt: null, name: null, kind: null, keep: false });
  }
  queue(kind: string, payload: unknown, over: Partial<OutboxEntry> = {}): OutboxEntry {
    const e = { id: this.nextRow++, opId: `op${this.nextOp++}`, kind, payloadJson: JSON.stringify(payload), attempts: 0, lastAttemptAt: null, ...over };
    this.outbox.push(e);
    return e;
  }
  kinds(): string[] {
    return this.outbox.map((e) => e.kind);
  }
  payloads(kind: string): Array<Record<string, unknown>> {
    return this.outbox.filter((e) => e.kind === kind).map((e) => JSON.parse(e.payloadJson) as Record<string, unknown>);
  }
  /// The plain text of a file's stored content, or null.
  plain(id: string): string | null {
    const c = this.files.get(id)?.content;
    if (c == null) return null;
    const m = /^BIN\([^)]*\):([\s\S]*)$/.exec(fromUtf8(base64ToBytes(c)));
    return m ? fromUtf8(base64ToBytes(m[1]!)) : null;
  }
  emitted(event: string): unknown[] {
    return this.bridge.callsOf('plugin:event|emit').filter((a) => a.event === event).map((a) => a.payload);
  }
}
