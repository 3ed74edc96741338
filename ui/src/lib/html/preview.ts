// The self-contained documents in which a message is shown and printed. Each carries its
// own content-security policy: no scripts ever, and no remote load unless the user allowed
// images. The documents are shown only in sandboxed frames.
import { escapeHtml } from './sanitize';
import { textDirection, type TextDirection } from '../documents/direction';

export interface PrintHeader {
  subject: string;
  fromLabel: string;
  toLabel: string;
  date: string;
}
export interface PrintBody {
  html: string | null;
  text: string;
}

export function printDocumentPolicy(allowImages: boolean): string {
  const img = allowImages ? 'http: https: data: cid:' : 'data: cid:';
  return `default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src ${img}; font-src data:; media-src data:`;
}

export function messageFramePolicy(allowRemote: boolean): string {
  const img = allowRemote ? 'http: https: data: cid:' : 'data: cid:';
  const other = allowRemote ? 'http: https: data:' : 'data:';
  return `default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src ${img}; font-src ${other}; media-src ${other}`;
}

// The policy text holds only fixed words; quoting keeps the attribute well-formed anyway.
const policyMeta = (policy: string) =>
  `<meta http-equiv="Content-Security-Policy" content="${policy.replace(/"/g, '&quot;')}">`;

/// The two style sheets of these documents. The page's own policy, which frames made from
/// text inherit, admits exactly these by their hashes (index.html): a sheet a message
/// brings stays inert.
export const PRINT_STYLE = `@page{margin:18mm}
body{margin:24px;background:#fff;color:#111;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;overflow-wrap:anywhere;word-break:break-word}
img,table{max-width:100%!important}
img{height:auto!important}
pre{white-space:pre-wrap}
.qv-print-header{border-bottom:1px solid #ccc;padding-bottom:12px;margin-bottom:18px}
.qv-print-header h1{margin:0 0 10px;font-size:19px}
.qv-print-header p{margin:2px 0;font-size:13px;color:#444}
.qv-print-header b{color:#111;font-weight:600;display:inline-block;min-width:44px}`;

export function buildPrintDocument(header: PrintHeader, body: PrintBody, allowImages: boolean): string {
  const line = (label: string, value: string) => `<p><b>${label}</b> ${escapeHtml(value)}</p>`;
  const content =
    body.html !== null
      ? body.html
      : `<pre style="white-space:pre-wrap;font:13px/1.5 ui-monospace,Menlo,monospace">${escapeHtml(body.text)}</pre>`;
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    policyMeta(printDocumentPolicy(allowImages)) +
    `<title>${escapeHtml(header.subject)}</title><style>${PRINT_STYLE}</style></head><body>` +
    `<div class="qv-print-header"><h1>${escapeHtml(header.subject)}</h1>` +
    line('From', header.fromLabel) +
    line('To', header.toLabel) +
    line('Date', header.date) +
    `</div>${content}</body></html>`
  );
}

export const FRAME_STYLE = `body{margin:8px;overflow-wrap:anywhere;word-break:break-word;overflow-x:auto}
img,table{max-width:100%}
img{height:auto}
pre{white-space:pre-wrap}`;

/// The direction of a message's HTML as its first strong letter gives it (markup, character
/// references and style sheets passed over); null when it has none.
function htmlDirection(html: string): TextDirection | null {
  const pieces = /<style[\s>][\s\S]*?<\/style\s*>|<[^>]*>|&[#\w]+;|[^<&]+|[<&]/gi;
  for (let m = pieces.exec(html); m; m = pieces.exec(html)) {
    const piece = m[0];
    if (piece.length > 1 && (piece[0] === '<' || piece[0] === '&')) continue;
    const d = textDirection(piece);
    if (d) return d;
  }
  return null;
}

/// The reader's frame document around already sanitised HTML, in the direction of the
/// message's own text (a block of it that sets its own keeps that). The direction is read
/// here rather than left to dir="auto" on the body, which the engine works out again as
/// each node of the document is parsed in: a message of a million characters held the
/// window for seconds. Links open in the frame itself: the sandbox allows no top-level
/// navigation, and the window's navigation guard hands every outside address to the desktop.
export function buildMessageFrameDocument(html: string, allowRemote: boolean): string {
  const dir = htmlDirection(html) === 'rtl' ? ' dir="rtl"' : '';
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    policyMeta(messageFramePolicy(allowRemote)) +
    `<style>${FRAME_STYLE}</style><base target="_self"></head><body${dir}>${html}</body></html>`
  );
}
