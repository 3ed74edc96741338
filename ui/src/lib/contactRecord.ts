// The decrypted record of a contact as the service's address book holds it (encrypted to
// the user's own key). The contacts area and the boards' contact list read it.

/// The decrypted record; `id` is the local row's id ("local:{uuid}" until the service has it).
export interface ContactRecord {
  name: string;
  emails: string[];
  phone: string;
  note: string;
  category: string;
  publicKeyArmored: string;
}
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/// The record of a decrypted JSON text: missing or non-text fields are empty, emails keep
/// only their text elements. Throws when the text is not a JSON object.
export function recordFromJson(json: string): ContactRecord {
  const o: unknown = JSON.parse(json);
  if (o === null || typeof o !== 'object' || Array.isArray(o)) throw new Error('contact: not a record');
  const r = o as Record<string, unknown>;
  return {
    name: text(r.name),
    emails: Array.isArray(r.emails) ? r.emails.filter((e): e is string => typeof e === 'string') : [],
    phone: text(r.phone),
    note: text(r.note),
    category: text(r.category),
    publicKeyArmored: text(r.publicKeyArmored),
  };
}

