// The thread ids a received message names in its own header section: its Message-ID and the
// ids of the messages before it (References, else the one In-Reply-To names), each without
// its angle brackets. Read from the raw source, for mail whose kept headers don't carry them.

export interface SourceThreadIds {
  messageId: string | null;
  references: string[];
}

/// The header section's fields as [lower-case name, unfolded value], in order.
function headerFields(raw: string): [string, string][] {
  const crlf = raw.indexOf('\r\n\r\n');
  const lf = raw.indexOf('\n\n');
  const ends = [crlf, lf].filter((i) => i >= 0);
  const head = raw.slice(0, ends.length > 0 ? Math.min(...ends) : raw.length);
  const fields: [string, string][] = [];
  for (const line of head.split(/\r?\n/)) {
    if (/^[ \t]/.test(line) && fields.length > 0) {
      fields[fields.length - 1]![1] += ` ${line.trim()}`;
      continue;
    }
    const colon = line.indexOf(':');
    if (colon <= 0) continue;
    fields.push([line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()]);
  }
  return fields;
}

/// The ids in angle brackets of a header value; an id holding no "<" or ">" and no blank.
const bracketedIds = (value: string): string[] =>
  [...value.matchAll(/<([^<>\s]+)>/g)].map((m) => m[1]!);

export function threadIdsOfSource(raw: string): SourceThreadIds {
  const fields = headerFields(raw);
  const first = (name: string) => fields.find(([n]) => n === name)?.[1] ?? null;
  const idHeader = first('message-id');
  const messageId = idHeader === null ? null : (bracketedIds(idHeader)[0] ?? null);
  const refs = first('references');
  const parent = first('in-reply-to');
  let references = refs === null ? [] : bracketedIds(refs);
  if (references.length === 0 && parent !== null) references = bracketedIds(parent).slice(0, 1);
  return { messageId, references };
}
