// The one error of a service call: the HTTP status (0 when the request never completed), the
// service's error code and the answer's body. Each area words it for the user with a table
// over the status and the code (`describeError` with the area's texts).

export class ServiceError extends Error {
  override name = 'ServiceError';
  constructor(
    readonly status: number,
    /// The service's "error" member; `http_<status>` when it gave none, "network_error"
    /// when there was no answer.
    readonly code: string,
    /// The answer's body as text ('' when there was none).
    readonly body: string,
    message: string,
  ) {
    super(message);
  }
}

export const NETWORK_ERROR = 'network_error';

/// The text of a failure that is not an answer: the transport's own words, else `fallback`.
export function transportText(e: unknown, fallback = 'network error'): string {
  if (typeof e === 'string' && e) return e;
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}

/// A request that never completed.
export const transportError = (e: unknown): ServiceError => new ServiceError(0, NETWORK_ERROR, '', transportText(e));

/// The "error" member of a JSON body, when it is a text.
export function bodyMember(body: string, name: string): string | undefined {
  try {
    const doc: unknown = JSON.parse(body);
    const v = doc !== null && typeof doc === 'object' && !Array.isArray(doc) ? (doc as Record<string, unknown>)[name] : undefined;
    return typeof v === 'string' ? v : undefined;
  } catch {
    // a body that is no JSON has no members
    return undefined;
  }
}

/// An answer that is not a success, with its body read. `message` words it (by default
/// "<area> API error (<status>)").
export async function answerError(res: Response, area: string, message?: (status: number, code: string, body: string) => string): Promise<ServiceError> {
  let body = '';
  try {
    body = await res.text();
  } catch {
    // no body
  }
  const code = bodyMember(body, 'error') ?? `http_${res.status}`;
  return new ServiceError(res.status, code, body, message ? message(res.status, code, body) : `${area} API error (${res.status})`);
}

/// An answer whose success body could not be read.
export const unreadableAnswer = (res: Response, area: string): ServiceError =>
  new ServiceError(res.status, 'bad_answer', '', `${area} API error (${res.status})`);

export const isServiceError = (e: unknown, status?: number): e is ServiceError =>
  e instanceof ServiceError && (status === undefined || e.status === status);
