// Start-up of the page, the same in every window: install the page-wide hooks, point the
// service fetch and the native side at the same service, then mount the root that the
// address fragment names.
import type { Component } from 'svelte';
import { SERVICE_ORIGIN } from '../lib/config';
import { installVaultKdf } from '../lib/kdf';
import { netSetBase } from '../lib/native/net';
import { setServiceBase, setTransport, getServiceBase } from '../lib/service/fetch';
import { installSecretCopy } from '../lib/service/secretCopy';
import { relayFetch } from '../lib/service/relay';
import { onDemand, routeFor, type RouteName } from './routes';

export interface BootDeps {
  hash: string;
  target: Element | null;
  mainRoot: Component;
  mount: (root: Component, target: Element) => unknown;
  loaders?: typeof onDemand;
}

export async function boot(d: BootDeps): Promise<RouteName> {
  installVaultKdf();
  installSecretCopy();
  setServiceBase(SERVICE_ORIGIN);
  setTransport(relayFetch);
  // Neither awaited nor checked: a refused address leaves the native base as it was.
  netSetBase(getServiceBase()).catch(() => {});

  const route = routeFor(d.hash);
  if (!d.target) return route;
  if (route === 'main') {
    d.mount(d.mainRoot, d.target);
    return route;
  }
  let module: Awaited<ReturnType<(typeof onDemand)[typeof route]>>;
  try {
    module = await (d.loaders ?? onDemand)[route]();
  } catch (e) {
    // The window stays empty; nothing is retried.
    console.error(`loading the ${route} window failed`, e);
    return route;
  }
  d.mount(module.default, d.target);
  return route;
}
