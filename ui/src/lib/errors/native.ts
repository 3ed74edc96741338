// The one failure a native command answers with: its message is the native side's outer
// error text, exactly as the command gave it (the chain behind it stays in app.log).

export class NativeError extends Error {
  override name = 'NativeError';
  constructor(message: string) {
    super(message);
  }

  /// Whatever a rejected reply carries, as the native failure: a NativeError stays itself; a
  /// text, an error's message or an object's `message` member becomes its message.
  static of(reason: unknown): NativeError {
    if (reason instanceof NativeError) return reason;
    if (typeof reason === 'string') return new NativeError(reason);
    if (reason instanceof Error) return new NativeError(reason.message);
    if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
      return new NativeError((reason as { message: string }).message);
    }
    return new NativeError(String(reason));
  }
}

/// Whether a failure is a native command's answer (its text is `message`).
export const isNativeError = (e: unknown): e is NativeError => e instanceof NativeError;
