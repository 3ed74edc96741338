// The blocked senders list as the Settings dialog reaches it: the mail feature keeps the
// list and its normalisation, and the main window hands them over in this form.
export type BlockedType = 'address' | 'domain';

export interface BlockedEntry {
  value: string;
  type: BlockedType;
  /// ISO time; empty when unknown.
  addedAt: string;
}

export interface BlockedSendersAccess {
  list(): Promise<BlockedEntry[]>;
  /// Encrypts the whole list to `publicKey` and stores it.
  save(list: readonly BlockedEntry[], publicKey: string, token: string): Promise<void>;
  /// Trimmed and lower-cased; a domain loses one leading "@".
  normalise(value: string, type: BlockedType): string;
}
