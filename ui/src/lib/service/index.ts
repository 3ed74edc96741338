// Service access, identity and permissions, version and update check, and the small
// helpers every window shares.
export * from './connectivity';
export { relayFetch, type RelayInit, type Transport } from './relay';
export {
  serviceFetch,
  isServiceReachable,
  getServiceBase,
  setSessionExpiredHandler,
  setDeviceRemovedHandler,
  type ServiceFetchOptions,
} from './fetch';
export * from './identity';
export { appVersion, releaseLabel, numericVersion, packageFormat, checkForUpdate, type UpdateVerdict } from './version';
export { appLog } from './log';
export { persistSession } from './cookieSession';
export { requestSync, onSyncDone, syncStatusText } from './syncRuns';
export { copySecret } from './secretCopy';
export { bytesToBase64, base64ToBytes, base64DecodedLength } from '../base64';
