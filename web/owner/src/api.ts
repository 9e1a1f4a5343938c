// The owner API of the server this page came from. The page lives at the server's path prefix
// ("/", or "/hw/" behind a proxy), so every call is relative to the folder the page was loaded from.

export class ApiError extends Error {
  constructor(readonly status: number, readonly code: string, message: string, readonly retryAfter: number | null = null) {
    super(message);
    this.name = "ApiError";
  }
}

export function basePath(pathname: string): string {
  return pathname.replace(/[^/]*$/, "") || "/";
}

let csrfToken = "";
let onSignedOut: (() => void) | null = null;

export function setCsrfToken(token: string): void {
  csrfToken = token;
}

export function whenSignedOut(handler: () => void): void {
  onSignedOut = handler;
}

export async function api<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && csrfToken) headers["X-CSRF-Token"] = csrfToken;
  let res: Response;
  try {
    res = await fetch(basePath(location.pathname) + "api/v1/owner/" + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
      redirect: "error",
    });
  } catch (e) {
    throw new ApiError(0, "network", String(e));
  }
  if (res.status === 204) return null as T;
  let data: any = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const code = typeof data?.error?.code === "string" ? data.error.code : "http_" + res.status;
    const message = typeof data?.error?.message === "string" ? data.error.message : res.statusText;
    const retry = res.headers.get("Retry-After");
    if (res.status === 401 && code === "not_signed_in" && onSignedOut) onSignedOut();
    throw new ApiError(res.status, code, message, retry ? parseInt(retry, 10) : null);
  }
  return data as T;
}

// Codes of a user code: eight letters, shown XXXX-XXXX, typed in any case with or without the dash.
export function normalizeUserCode(text: string): string | null {
  const letters = text.toUpperCase().replace(/[\s-]/g, "");
  if (!/^[BCDFGHJKLMNPQRSTVWXZ]{8}$/.test(letters)) return null;
  return letters.slice(0, 4) + "-" + letters.slice(4);
}

export interface Device {
  id: number;
  name: string;
  platform: string | null;
  agent_version: string | null;
  linked_at: number | null;
  last_seen_at: number | null;
  last_address: string | null;
  revoked: boolean;
  time_zone: string | null;
  status: any;
  today: UsageDay | null;
}

export interface UsageDay {
  date: string;
  time_zone: string;
  used_seconds: number;
  limit_seconds: number | null;
  profile: string | null;
  clock_verified: boolean;
}

export interface Command {
  id: number;
  action: string;
  nonce: string;
  expires_at: number;
  payload: any;
  state: string;
  result: string | null;
  note: string | null;
  created_at: number;
  not_before: number | null;
  delivered_at: number | null;
  delivery_count: number;
  acked_at: number | null;
  restore_of: number | null;
  // The salt the page signed a set_policy with, and the server's mark when the machine no longer
  // reports it (absent from servers that predate them).
  signed_salt?: string | null;
  stale?: boolean;
}
