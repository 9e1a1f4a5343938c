// Signing a machine's policy command in the owner's browser.
//
// The machine verifies an HMAC-SHA256 over a five-line canonical text with the key it keeps: the
// PBKDF2-HMAC-SHA256 value of its control password. The browser derives the same key from the
// password the owner types and the salt and round count the machine publishes, so the server never
// holds anything that could sign. Every byte of the canonical text must match what the machine's own
// writer produces, which is why the JSON writer below is pinned rather than JSON.stringify.

export class SigningError extends Error {
  constructor(readonly code: string, message: string) {
    super(message);
    this.name = "SigningError";
  }
}

// Orders two strings by Unicode code point. JavaScript compares UTF-16 code units, which puts a
// key above the Basic Multilingual Plane (a surrogate pair, 0xD800..) before one in U+E000..U+FFFF;
// the machine sorts by code point, so the plain sort would sign a text the machine never builds.
export function compareCodePoints(a: string, b: string): number {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const ca = a.codePointAt(i)!;
    const cb = b.codePointAt(j)!;
    if (ca !== cb) return ca < cb ? -1 : 1;
    i += ca > 0xffff ? 2 : 1;
    j += cb > 0xffff ? 2 : 1;
  }
  if (i < a.length) return 1;
  if (j < b.length) return -1;
  return 0;
}

const SHORT_ESCAPES: Record<string, string> = {
  '"': '\\"',
  "\\": "\\\\",
  "\n": "\\n",
  "\r": "\\r",
  "\t": "\\t",
  "\b": "\\b",
  "\f": "\\f",
};

// A lone surrogate has no UTF-8 form: TextEncoder would turn it into U+FFFD, so the browser would
// sign a text the machine never sees. Such text is refused instead.
function hasLoneSurrogate(s: string): boolean {
  return /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);
}

function quote(s: string): string {
  if (hasLoneSurrogate(s)) {
    throw new SigningError("lone_surrogate", "text with a lone surrogate cannot be signed");
  }
  let out = '"';
  for (const ch of s) {
    const short = SHORT_ESCAPES[ch];
    if (short !== undefined) {
      out += short;
    } else if (ch.charCodeAt(0) < 0x20) {
      out += "\\u" + ch.charCodeAt(0).toString(16).padStart(4, "0");
    } else {
      out += ch;
    }
  }
  return out + '"';
}

// Compact JSON as the machine writes it for signing: keys ascending by code point at every level,
// no white space, non-ASCII as itself, only the quote, the backslash and control characters
// escaped, integers only (fractions are not written alike by every JSON writer).
export function compactJson(value: unknown): string {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "number":
      if (!Number.isSafeInteger(value)) {
        throw new SigningError("not_integer", `only whole numbers below 2^53 can be signed (got ${value})`);
      }
      return String(value === 0 ? 0 : value);
    case "string":
      return quote(value);
    case "object": {
      if (Array.isArray(value)) return "[" + value.map(compactJson).join(",") + "]";
      const obj = value as Record<string, unknown>;
      const keys = Object.keys(obj).sort(compareCodePoints);
      return "{" + keys.map((k) => quote(k) + ":" + compactJson(obj[k])).join(",") + "}";
    }
    default:
      throw new SigningError("unsupported", `a ${typeof value} cannot be signed`);
  }
}

// The five lines the machine verifies: device id, action, nonce, expiry, payload ("{}" when absent).
export function canonicalText(
  deviceId: number,
  action: string,
  nonce: string,
  expiresAt: number,
  payload: unknown,
): string {
  if (!Number.isSafeInteger(deviceId)) throw new SigningError("bad_device", "the device id is not a whole number");
  if (!Number.isSafeInteger(expiresAt)) throw new SigningError("bad_expiry", "the expiry is not a whole number");
  for (const [what, text] of [["action", action], ["nonce", nonce]] as const) {
    if (typeof text !== "string" || text.includes("\n") || hasLoneSurrogate(text)) {
      throw new SigningError("bad_field", `the ${what} cannot be signed`);
    }
  }
  const body = payload === null || payload === undefined ? "{}" : compactJson(payload);
  return [String(deviceId), action, nonce, String(expiresAt), body].join("\n");
}

export function hexToBytes(hex: string): Uint8Array<ArrayBuffer> {
  if (typeof hex !== "string" || hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new SigningError("bad_salt", "the machine's salt is not hexadecimal");
  }
  const out = new Uint8Array(new ArrayBuffer(hex.length / 2));
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

export function bytesToHex(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = "";
  for (const b of view) out += b.toString(16).padStart(2, "0");
  return out;
}

// The round counts a machine may publish: its default is 200,000. A higher figure from a machine
// (or a server playing one) would freeze the tab for minutes, so the page refuses it.
export const MAX_ITERATIONS = 10_000_000;

export interface SigningParameters {
  control_salt?: unknown;
  control_iterations?: unknown;
}

// Whether the machine's status carries what signing needs; it has none while no password is set.
export function signingParametersOf(status: SigningParameters | null | undefined): { salt: string; iterations: number } | null {
  if (!status || typeof status.control_salt !== "string" || typeof status.control_iterations !== "number") return null;
  return { salt: status.control_salt, iterations: status.control_iterations };
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new SigningError("insecure_context", "WebCrypto is not available on this page");
  return s;
}

// The machine's signing key, derived from the password; the key cannot be exported from the page.
export async function deriveKey(password: string, saltHex: string, iterations: number): Promise<CryptoKey> {
  if (!Number.isSafeInteger(iterations) || iterations < 1 || iterations > MAX_ITERATIONS) {
    throw new SigningError("bad_iterations", `the machine's round count ${iterations} is out of range`);
  }
  const salt = hexToBytes(saltHex);
  const material = await subtle().importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveKey"]);
  return subtle().deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations },
    material,
    { name: "HMAC", hash: "SHA-256", length: 256 },
    false,
    ["sign"],
  );
}

// The same key from its raw bytes: only the shared test vectors need it (they publish keys, not passwords).
export async function importRawKey(keyHex: string): Promise<CryptoKey> {
  return subtle().importKey("raw", hexToBytes(keyHex), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
}

export async function macHex(key: CryptoKey, text: string): Promise<string> {
  return bytesToHex(await subtle().sign("HMAC", key, new TextEncoder().encode(text)));
}

// 128 random bits as 32 hexadecimal characters: inside the server's nonce rule ([A-Za-z0-9_-], 16 to 128).
export function newNonce(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return bytesToHex(bytes);
}

export interface SignedPolicy {
  action: "set_policy";
  nonce: string;
  expires_at: number;
  payload: Record<string, unknown>;
  mac: string;
}

export async function signPolicy(
  key: CryptoKey,
  deviceId: number,
  payload: Record<string, unknown>,
  expiresAt: number,
  nonce: string = newNonce(),
): Promise<SignedPolicy> {
  const text = canonicalText(deviceId, "set_policy", nonce, expiresAt, payload);
  return { action: "set_policy", nonce, expires_at: expiresAt, payload, mac: await macHex(key, text) };
}

const LOOPBACK_HOSTS = new Set(["localhost", "[::1]", "::1"]);

export function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase();
  if (LOOPBACK_HOSTS.has(h) || h.endsWith(".localhost")) return true;
  const m = /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

// The page asks for a control password only where nobody on the way can read or change the page:
// over https, or from this very computer over loopback. A page over plain HTTP elsewhere could
// have been altered to send the password away, so it refuses and says why.
export function mayAskPassword(protocol: string, hostname: string): boolean {
  if (protocol === "https:") return true;
  return protocol === "http:" && isLoopbackHost(hostname);
}

// A command signed with one salt verifies only while the machine still has that password.
export function isStale(signedWithSalt: string | undefined, currentSalt: string | undefined): boolean {
  return signedWithSalt !== undefined && signedWithSalt !== currentSalt;
}

export interface StaleFacts {
  signed_salt?: string | null;
  stale?: boolean;
}

// Whether a waiting command is stale: the server says so for every command that names the salt it
// was signed with; only an older command, queued before the server kept salts, falls back to what
// this browser remembered of its own signing.
export function commandStale(cmd: StaleFacts, remembered: string | undefined, currentSalt: string | undefined): boolean {
  if (typeof cmd.signed_salt === "string") return cmd.stale === true;
  return isStale(remembered, currentSalt);
}
