// Tables keyed by what arrives from outside (a service's error code, a file's extension, a
// word in a parsed file) are read through this, so a key such as "constructor" or "__proto__"
// finds nothing instead of a member every object inherits.

/// The table's own entry under the key, or undefined.
export function ownEntry<T>(table: Readonly<Record<string, T>>, key: string | null | undefined): T | undefined {
  return key != null && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}
