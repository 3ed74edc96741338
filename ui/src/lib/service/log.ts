// The page's lines to the application log.
import { appLog as nativeAppLog } from '../native/app';

/// One line to the application log; never waited for, failures ignored.
export function appLog(line: string): void {
  // the log is best effort: nowhere else to say it failed
  nativeAppLog(line).catch(() => {});
}
