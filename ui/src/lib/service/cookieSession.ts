// The cookie session kept across restarts.
import { persistSessionNative } from '../native/net';

/// Copies the cookie jar into the store so that the session survives a restart.
export const persistSession = (): Promise<null> => persistSessionNative();
