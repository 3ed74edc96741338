// Markdown rendered to markup, in a worker of its own (markdown.worker.ts): the renderer's
// time and stack on a hostile text are the worker's. The Markdown viewer and the notes use it.
import { marked } from 'marked';

export const MARKDOWN_FAILURE = 'Could not show this Markdown file.';

/// GitHub-flavoured Markdown, line breaks not turned into breaks; not cleaned yet. Bytes are
/// decoded as UTF-8 first.
export function markdownHtml(source: Uint8Array | string): string {
  const text = typeof source === 'string' ? source : new TextDecoder('utf-8').decode(source);
  return marked.parse(text, { gfm: true, breaks: false, async: false }) as string;
}
