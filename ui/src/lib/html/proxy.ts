// The service's image proxy: remote images of a message can be loaded through it instead
// of directly from the sender's servers. Its token is fetched once and kept until it is
// about to expire; concurrent callers share one fetch.
import { getServiceBase, serviceFetch } from '../service/fetch';
import { now } from '../clock';

export interface ImageProxy {
  endpoint: string;
  token: string;
}

/// A token that expires within this much is fetched again before use.
export const PROXY_REFRESH_MARGIN_MS = 300_000;

export function proxiedUrl(proxy: ImageProxy, url: string): string {
  let u = url.trim();
  if (u.startsWith('//')) u = `https:${u}`;
  return `${proxy.endpoint}?u=${encodeURIComponent(u)}&t=${encodeURIComponent(proxy.token)}`;
}

export function proxyEndpoint(): string {
  const base = getServiceBase();
  if (base) return `${base}/api/image-proxy`;
  return new URL('/api/image-proxy', window.location.origin).href;
}

let cached: { proxy: ImageProxy; expiresAtMs: number } | null = null;
let running: Promise<ImageProxy | null> | null = null;
/// Forgets the cached token (on leaving the account, and in tests). A fetch still under
/// way no longer fills the cache for whoever comes next.
export function forgetProxyToken(): void {
  cached = null;
  running = null;
  era += 1;
}
let era = 0;

async function fetchToken(): Promise<ImageProxy | null> {
  const started = era;
  try {
    const res = await serviceFetch('/api/image-proxy/token', { method: 'GET' });
    if (res.status < 200 || res.status >= 300) return null;
    const body: unknown = JSON.parse(await res.text());
    if (!body || typeof body !== 'object') return null;
    const { token, expiresAt } = body as { token?: unknown; expiresAt?: unknown };
    if (typeof token !== 'string' || typeof expiresAt !== 'number' || !Number.isFinite(expiresAt)) return null;
    if (era !== started) return null;
    const proxy = { endpoint: proxyEndpoint(), token };
    cached = { proxy, expiresAtMs: expiresAt * 1000 };
    return proxy;
  } catch {
    // without a proxy remote images stay blocked
    return null;
  }
}

/// The proxy with a usable token, or null when none could be had (never throws).
export function getImageProxy(): Promise<ImageProxy | null> {
  if (cached && cached.expiresAtMs - now() > PROXY_REFRESH_MARGIN_MS) return Promise.resolve(cached.proxy);
  if (!running) {
    const fetching: Promise<ImageProxy | null> = fetchToken().finally(() => {
      if (running === fetching) running = null;
    });
    running = fetching;
  }
  return running;
}
