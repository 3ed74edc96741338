// The texts of the documents window.
export const TAB_LIMIT = 8;

export const DOCS_TEXTS = {
  limit: (n: number) => `At most ${n} open documents. Close one first.`,
  notSynced: 'This document hasn’t finished syncing yet.',
  newerOpen: 'Made with a newer version of Quorvelle. View it in Notes; editing here would lose content.',
  untitled: 'Untitled',
  needName: 'Give the document a name first.',
  closeNotHeld: (error: string) => `Closing this window won’t ask about your unsaved changes (${error}). Save before you close it.`,
  sessionNotReady: 'Session not ready. Try again in a moment.',
  stale: 'This document was changed on another device after you opened it. Choose below.',
  staleBar: 'This document was changed on another device after you opened it.',
  updated: (name: string) => `“${name}” was updated from another device.`,
  newerReload: 'The version from the other device was made with a newer Quorvelle. View it in Notes.',
  noLongerStored: 'The document is no longer in the local store.',
  noFolderForCopy: 'No notes folder to put the copy in.',
  copyNotDownloaded: 'The copy is saved; the server version has not finished downloading. Try again after the next sync.',
  copyKept: (copy: string) => `Your version is kept as “${copy}”; the tab now shows the server version.`,
  serverNotDownloaded: 'The server version has not finished downloading. Try again after the next sync.',
  nowServer: (name: string) => `“${name}” now shows the server version.`,
  syncing: 'Syncing…',
  empty: 'No documents here yet. “New” starts one.',
  noTab: 'Open a document from the left, or start a new one.',
  pickSide: 'Pick a document for this side: above, from the tabs below, or from the list on the left.',
  // The library operations.
  tooLarge: 'This file is larger than a document may be.',
  newerImport: 'This document was made with a newer version of Quorvelle and cannot be imported here.',
  onlyDocs: 'Only Quorvelle documents (.qvdoc) and Markdown files (.md) can be imported.',
  couldNotImport: 'Could not import.',
  couldNotDuplicate: 'Could not duplicate.',
} as const;
