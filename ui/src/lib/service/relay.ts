// The service transport: a fetch-shaped function that sends every request through the
// native relay (`http_request`, `http_request_multipart`). The native side keeps the
// cookie session, checks the host and adds the service headers; the page sees a web
// Response for every status, and a rejection with the native error text only when no
// answer came (then the window counts as offline).
import { bytesToBase64 } from '../base64';
import {
  httpRequest,
  httpRequestMultipart,
  type HeaderPair,
  type NativeFilePart,
  type NativeHttpResponse,
} from '../native/net';
import { markOffline, markOnline } from './connectivity';

export type RelayInit = {
  method?: string;
  headers?: HeadersInit | Record<string, string> | null;
  body?: BodyInit | null;
};

export type Transport = (url: string, init?: RelayInit) => Promise<Response>;

/// Header pairs from a Headers object, a list of pairs or a plain object.
export function normaliseHeaders(h: RelayInit['headers']): HeaderPair[] {
  if (!h) return [];
  if (typeof Headers !== 'undefined' && h instanceof Headers) {
    const out: HeaderPair[] = [];
    h.forEach((value, name) => out.push([name, value]));
    return out;
  }
  if (Array.isArray(h)) return h.map((p) => [String(p[0]), String(p[1])] as HeaderPair);
  return Object.entries(h as Record<string, unknown>).map(([k, v]) => [k, String(v)] as HeaderPair);
}

function isBinary(body: unknown): body is Blob | ArrayBuffer | ArrayBufferView {
  return body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body);
}

async function binaryBytes(body: Blob | ArrayBuffer | ArrayBufferView): Promise<Uint8Array> {
  if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
}

// Builds the native call; only running it can fail as a relay failure.
async function prepare(url: string, init: RelayInit): Promise<() => Promise<NativeHttpResponse>> {
  const headers = normaliseHeaders(init.headers);
  const body = init.body;
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    const fields: HeaderPair[] = [];
    const files: NativeFilePart[] = [];
    for (const [name, value] of body.entries()) {
      if (typeof value === 'string') {
        fields.push([name, value]);
      } else {
        files.push({
          name,
          filename: value.name || 'blob',
          mime: value.type || 'application/octet-stream',
          dataB64: bytesToBase64(new Uint8Array(await value.arrayBuffer())),
        });
      }
    }
    const req = {
      method: init.method ?? 'POST',
      url,
      // The native side writes the content type with its boundary.
      headers: headers.filter(([n]) => n.toLowerCase() !== 'content-type'),
      fields,
      files,
    };
    return () => httpRequestMultipart(req);
  }
  const req: Parameters<typeof httpRequest>[0] = { method: init.method ?? 'GET', url, headers };
  if (typeof body === 'string') req.body = body;
  else if (body instanceof URLSearchParams) req.body = body.toString();
  else if (isBinary(body)) req.bodyB64 = bytesToBase64(await binaryBytes(body));
  return () => httpRequest(req);
}

const NULL_BODY_STATUS = new Set([204, 205, 304]);
const FORBIDDEN_RESPONSE_HEADERS = new Set(['set-cookie', 'set-cookie2']);

/// A web response from the native answer; headers the platform refuses are skipped.
export function toResponse(a: NativeHttpResponse): Response {
  const body = NULL_BODY_STATUS.has(a.status) ? null : (a.body ?? '');
  const headers = new Headers();
  for (const [name, value] of a.headers ?? []) {
    // Forbidden in responses on the web platform; the native jar keeps the cookies.
    if (FORBIDDEN_RESPONSE_HEADERS.has(name.toLowerCase())) continue;
    try {
      headers.append(name, value);
    } catch {
      // not a header the web platform allows
    }
  }
  const res = new Response(body, { status: a.status, headers });
  // A text body makes the platform invent a content type; keep only what the service sent.
  if (!headers.has('content-type')) res.headers.delete('content-type');
  return res;
}

/// The relay transport (`relayFetch`).
export const relayFetch: Transport = async (url, init = {}) => {
  const call = await prepare(url, init);
  let answer: NativeHttpResponse;
  try {
    answer = await call();
  } catch (e) {
    markOffline();
    throw e;
  }
  markOnline();
  return toResponse(answer);
};
