// Every native command and event the page uses, by area.
export * from './bridge';
export * from './events';
export * as shell from './shell';
export * from './app';
export * from './crypto';
export * from './store';
export * from './net';
export * from './drive';
