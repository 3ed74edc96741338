// Looks up a catalogue text by dotted key and fills its {word} placeholders.
import { messageCatalogue, type CatalogueNode } from './catalogue';

export type Params = Record<string, unknown>;

/// Missing or non-text keys are programming errors: they throw.
export function translate(key: string, params?: Params): string {
  let node: CatalogueNode = messageCatalogue;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !Object.prototype.hasOwnProperty.call(node, part)) {
      throw new Error(`i18n: missing key ${key}`);
    }
    node = (node as { readonly [k: string]: CatalogueNode })[part]!;
  }
  if (typeof node !== 'string') throw new Error(`i18n: key ${key} did not resolve to a string`);
  if (!params) return node;
  return node.replace(/\{(\w+)\}/g, (whole, word: string) =>
    Object.prototype.hasOwnProperty.call(params, word) ? String(params[word]) : whole,
  );
}
