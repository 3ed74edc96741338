// Every native command and event the page uses. One file per native module, named like the
// command table's areas: app (application shell), crypto (keys, OpenPGP, share keys),
// store (store core and mail), offline (contacts, boards, outbox rows, document edits),
// net (service client, sync and the offline queue), files (encrypted files), drive, external
// (external mail accounts, IMAP, POP3 and SMTP); shell
// holds the window shell's own commands, events the event names.
export * from './bridge';
export * from './events';
export * as shell from './shell';
export * from './app';
export * from './crypto';
export * from './store';
export * from './net';
export * from './offline';
export * from './files';
export * from './drive';
export * from './external';
