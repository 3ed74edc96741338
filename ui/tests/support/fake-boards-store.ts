// The store's board tables and the outbox rows over the fake bridge, with the native
// side's rules: messages keep their first content, prune keeps the listed ids.
import type { BoardMessageRow, BoardRow, OutboxEntry } from '../../src/lib/native/offline';
import type { FakeBridge } from './fake-bridge';

export class FakeBoardsStore {
  boards = new Map<string, BoardRow>();
  messages = new Map<string, BoardMessageRow>();
  attachments = new Map<string, { filename: string; mime: string; contentB64: string }>();
  outbox: OutboxEntry[] = [];
  private nextId = 1;

  constructor(bridge: FakeBridge) {
    bridge.on('store_list_boards', () => [...this.boards.values()]);
    bridge.on('store_upsert_board', ({ board }) => {
      const b = board as BoardRow;
      const before = this.boards.get(b.id);
      this.boards.set(b.id, { ...b, createdAt: before?.createdAt ?? b.createdAt });
      return null;
    });
    bridge.on('store_delete_board', ({ id }) => {
      this.boards.delete(id as string);
      for (const [k, m] of this.messages) if (m.boardId === id) this.messages.delete(k);
      return null;
    });
    bridge.on('store_prune_boards', ({ keepIds }) => {
      for (const id of [...this.boards.keys()]) if (!(keepIds as string[]).includes(id)) this.boards.delete(id);
      return null;
    });
    bridge.on('store_list_board_messages', ({ boardId }) =>
      [...this.messages.values()].filter((m) => m.boardId === boardId).sort((a, b) => a.createdAt.localeCompare(b.createdAt)),
    );
    bridge.on('store_upsert_board_message', ({ message }) => {
      const m = message as BoardMessageRow;
      const before = this.messages.get(m.id);
      this.messages.set(m.id, before ? { ...before, isRead: m.isRead, readByJson: m.readByJson } : m);
      return null;
    });
    bridge.on('store_set_board_message_status', ({ id, isRead, readByJson }) => {
      const m = this.messages.get(id as string);
      if (m) this.messages.set(m.id, { ...m, isRead: isRead as boolean, readByJson: (readByJson as string | undefined) ?? null });
      return null;
    });
    bridge.on('store_board_message_ids', ({ boardId }) =>
      [...this.messages.values()].filter((m) => m.boardId === boardId).map((m) => m.id),
    );
    bridge.on('store_mark_board_read', ({ boardId }) => {
      const b = this.boards.get(boardId as string);
      if (b) this.boards.set(b.id, { ...b, unread: 0 });
      for (const m of this.messages.values()) if (m.boardId === boardId) m.isRead = true;
      return null;
    });
    bridge.on('store_board_unread_total', () => [...this.boards.values()].reduce((n, b) => n + b.unread, 0));
    bridge.on('store_board_attachment', ({ id }) => this.attachments.get(id as string) ?? null);
    bridge.on('store_put_board_attachment', ({ id, filename, mime, contentB64 }) => {
      if (!this.attachments.has(id as string)) this.attachments.set(id as string, { filename, mime, contentB64 } as never);
      return null;
    });
    bridge.on('store_list_outbox', () => this.outbox);
    bridge.on('outbox_enqueue', ({ kind, payloadJson }) => {
      const opId = `op${this.nextId}`;
      this.outbox.push({ id: this.nextId++, opId, kind: kind as string, payloadJson: payloadJson as string, attempts: 0, lastAttemptAt: null });
      return opId;
    });
    bridge.on('outbox_remove', ({ id }) => {
      this.outbox = this.outbox.filter((e) => e.id !== id);
      return null;
    });
    bridge.on('outbox_bump', ({ id }) => {
      this.outbox = this.outbox.map((e) => (e.id === id ? { ...e, attempts: e.attempts + 1 } : e));
      return null;
    });
  }
}
