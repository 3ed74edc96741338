// Markdown files rendered to markup for the Markdown viewer, in a worker of their own
// (markdown.worker.ts): the renderer's time and stack on a hostile file are the worker's.
import { marked } from 'marked';

export const MARKDOWN_FAILURE = 'Could not show this Markdown file.';

/// GitHub-flavoured Markdown, line breaks not turned into breaks; not cleaned yet.
export const markdownHtml = (bytes: Uint8Array): string =>
  marked.parse(new TextDecoder('utf-8').decode(bytes), { gfm: true, breaks: false, async: false }) as string;
