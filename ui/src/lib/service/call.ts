// One request to the service's JSON API as the area clients make it: the CSRF token, a JSON
// or form body, and every failure as a ServiceError (a lost connection as the transport
// error, a refusal worded by the area's own `describe`).
import { answerError, transportError, type ServiceError } from './error';
import { serviceFetch } from './fetch';
import type { RelayInit } from './relay';

export interface ApiCallOptions {
  token?: string;
  json?: unknown;
  body?: FormData;
  headers?: Record<string, string>;
}

export type DescribeRefusal = (status: number, code: string, body: string) => string;

export async function apiCall(area: string, method: string, path: string, o: ApiCallOptions, describe: DescribeRefusal): Promise<Response> {
  const headers: Record<string, string> = { ...o.headers };
  if (o.token !== undefined) headers['X-CSRF-Token'] = o.token;
  const init: RelayInit = { method, headers };
  if (o.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(o.json);
  } else if (o.body) {
    init.body = o.body;
  }
  let res: Response;
  try {
    res = await serviceFetch(path, init);
  } catch (e) {
    throw transportError(e) satisfies ServiceError;
  }
  if (res.status >= 200 && res.status < 300) return res;
  throw await answerError(res, area, describe);
}
