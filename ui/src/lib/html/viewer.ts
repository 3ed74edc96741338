// The document the file viewers show markup in: its own policy (no scripts, pictures and
// media only from data and blob addresses), links opening elsewhere, a fixed base sheet,
// then what the viewer adds to the head and the body. Shown only in frames with an empty
// sandbox.

export const VIEWER_POLICY =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:";

/// Fixed text: the page's policy, which these frames inherit, admits it by its hash
/// (index.html and src/shell/content_policy.h). A sheet a viewer adds stays inert unless it
/// is admitted the same way.
export const VIEWER_STYLE =
  'html,body{margin:0}' +
  'body{padding:16px;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1a1a1a;background:#fff}' +
  'img{max-width:100%;height:auto}' +
  'table{border-collapse:collapse}' +
  'td,th{border:1px solid #ddd;padding:4px 8px}' +
  'pre{white-space:pre-wrap}';

/// `rootAttributes` is attribute text for the root element, made by the viewer itself (never
/// from the content).
export function viewerDocument(body: string, extraHead = '', rootAttributes = ''): string {
  return (
    `<!DOCTYPE html><html${rootAttributes ? ` ${rootAttributes}` : ''}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${VIEWER_POLICY}">` +
    '<base target="_blank">' +
    `<style>${VIEWER_STYLE}</style>${extraHead}</head><body>${body}</body></html>`
  );
}
