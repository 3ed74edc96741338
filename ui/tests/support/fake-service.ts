// A stand-in for the service behind the native relay: routes "METHOD /path" to handlers
// and records every relayed request as the native side received it.
import { base64ToBytes } from '../../src/lib/base64';
import type { HeaderPair, NativeFilePart } from '../../src/lib/native/net';
import { setServiceBase, setTransport } from '../../src/lib/service/fetch';
import { relayFetch } from '../../src/lib/service/relay';
import { NATIVE, type FakeBridge } from './fake-bridge';

export const BASE = 'https://api.quorvelle.com';

export interface SeenRequest {
  method: string;
  /// Path and query, without the service base.
  path: string;
  headers: HeaderPair[];
  body?: string;
  fields?: HeaderPair[];
  files?: Array<NativeFilePart & { bytes: Uint8Array }>;
  multipart: boolean;
}

export interface Reply {
  status?: number;
  body?: unknown;
  headers?: HeaderPair[];
}

export type Route = (req: SeenRequest) => Reply;

export class FakeService {
  requests: SeenRequest[] = [];
  private routes = new Map<string, Route>();
  private prefixes: Array<[string, Route]> = [];
  /// When set, every request fails in transport with this text.
  down: string | null = null;

  constructor(bridge: FakeBridge) {
    setServiceBase(BASE);
    setTransport(relayFetch);
    bridge.on('http_request', (a) => this.handle(a.req as Record<string, unknown>, false));
    bridge.on('http_request_multipart', (a) => this.handle(a.req as Record<string, unknown>, true));
  }

  /// `route` is "METHOD /path" (the query included when the request has one).
  on(route: string, r: Route | Reply): this {
    this.routes.set(route, typeof r === 'function' ? r : () => r);
    return this;
  }

  /// Answers every "METHOD /path..." that starts with `prefix` and has no route of its own.
  onPrefix(prefix: string, r: Route): this {
    this.prefixes.push([prefix, r]);
    return this;
  }

  header(req: SeenRequest, name: string): string | undefined {
    return req.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
  }

  private handle(raw: Record<string, unknown>, multipart: boolean) {
    if (this.down !== null) throw this.down;
    const url = String(raw.url);
    if (!url.startsWith(BASE)) throw NATIVE.unknownHost(new URL(url).host);
    const req: SeenRequest = {
      method: String(raw.method),
      path: url.slice(BASE.length),
      headers: (raw.headers as HeaderPair[]) ?? [],
      multipart,
    };
    if (typeof raw.body === 'string') req.body = raw.body;
    if (multipart) {
      req.fields = raw.fields as HeaderPair[];
      req.files = (raw.files as NativeFilePart[]).map((f) => ({ ...f, bytes: base64ToBytes(f.dataB64) }));
    }
    this.requests.push(req);
    const key = `${req.method} ${req.path}`;
    const route = this.routes.get(key) ?? this.prefixes.find(([p]) => key.startsWith(p))?.[1];
    const reply = route ? route(req) : { status: 404, body: { error: 'not_found' } };
    const body = reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return { status: reply.status ?? 200, headers: reply.headers ?? [], body };
  }
}
