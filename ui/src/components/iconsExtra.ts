// Extra drawings for the editors, viewers and dialogs, looked up before the main set (so
// a name here wins). Same rules: a 24 by 24 box, strokes only, round caps and joins.
export const EXTRA_ICONS: Record<string, string> = {
  quote: '<path d="M9 7H6a2 2 0 0 0-2 2v3h5V7z"/><path d="M9 12c0 3-1.5 4.5-4 5"/><path d="M19 7h-3a2 2 0 0 0-2 2v3h5V7z"/><path d="M19 12c0 3-1.5 4.5-4 5"/>',
  link: '<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"/>',
  rename: '<path d="M4 7h9M4 12h6M4 17h9"/><path d="M18 5v14M16 5h4M16 19h4"/>',
  'align-left': '<path d="M4 6h16M4 10h10M4 14h16M4 18h10"/>',
  'align-center': '<path d="M4 6h16M7 10h10M4 14h16M7 18h10"/>',
  'align-right': '<path d="M4 6h16M10 10h10M4 14h16M10 18h10"/>',
  indent: '<path d="M4 5h16M11 10h9M11 14h9M4 19h16"/><path d="M4 9.5 7 12l-3 2.5"/>',
  outdent: '<path d="M4 5h16M11 10h9M11 14h9M4 19h16"/><path d="M7 9.5 4 12l3 2.5"/>',
  highlighter: '<path d="M14.5 4.5l5 5L11 18H6v-5z"/><path d="M4 21h8"/><path d="M12 7l5 5"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  'chevron-left': '<path d="M15 18l-6-6 6-6"/>',
  'chevron-right': '<path d="M9 6l6 6-6 6"/>',
  play: '<path d="M7 4.5v15L19 12z"/>',
  pause: '<path d="M8 5v14M16 5v14"/>',
  maximize: '<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>',
  minimize: '<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  image: '<rect x="3.5" y="4.5" width="17" height="15" rx="2"/><circle cx="9" cy="10" r="1.7"/><path d="M20.5 16l-5-5-9 8.5"/>',
  files: '<path d="M8 4h6l4 4v9a1.5 1.5 0 0 1-1.5 1.5h-8.5A1.5 1.5 0 0 1 6.5 17V5.5A1.5 1.5 0 0 1 8 4z"/><path d="M14 4v4h4"/><path d="M6.5 7H5a1.5 1.5 0 0 0-1.5 1.5v10A1.5 1.5 0 0 0 5 20h9a1.5 1.5 0 0 0 1.5-1.5"/>',
  palette: '<path d="M12 3.5a8.5 8.5 0 1 0 0 17c1.2 0 1.8-.8 1.8-1.7 0-1.2-1-1.6-1-2.6 0-1 .8-1.7 1.9-1.7h2.1a3.7 3.7 0 0 0 3.7-3.7C20.5 7 16.7 3.5 12 3.5z"/><circle cx="7.8" cy="11" r="1"/><circle cx="10.5" cy="7.5" r="1"/><circle cx="15" cy="7.8" r="1"/>',
};
