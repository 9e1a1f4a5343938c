// The limits a machine puts on a policy sent from afar, checked here before the owner signs, so that
// the page can say what is wrong instead of the machine refusing with "exceeds caps" a minute later.
// The machine checks again; this copy only has to agree with it.

export const MIN_DAILY_LIMIT_HOURS = 1;
export const MAX_BLOCK_MINUTES = 1380;
export const MINUTES_PER_DAY = 1440;
export const MAX_REMOTE_BLOCKLIST_ADD = 100;
export const MAX_BLOCKLIST_TOTAL = 400;
export const NEVER_BLOCKED_HOSTS = ["time.apple.com", "time.windows.com", "time.google.com", "pool.ntp.org", "ntp.ubuntu.com"];

export type Profile = Record<string, unknown>;

// A problem found, as a message key and its values for the page's texts.
export interface CapProblem {
  key: string;
  values?: Record<string, string | number>;
}

export function minuteOfDay(value: unknown): number | null {
  const text = typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
  const parts = text.split(":");
  if (parts.length !== 2 || !parts.every((p) => /^\s*[+-]?\d+\s*$/.test(p))) return null;
  const [h, m] = parts.map((p) => parseInt(p, 10));
  if (h < 0 || h > 23 || m < 0 || m > 59) return null;
  return h * 60 + m;
}

export function blockedMinutes(start: unknown, end: unknown): number | null {
  const s = minuteOfDay(start);
  const e = minuteOfDay(end);
  if (s === null || e === null) return null;
  return e > s ? e - s : MINUTES_PER_DAY - s + e;
}

export function profileProblem(profile: unknown, which: "weekday" | "weekend"): CapProblem | null {
  if (typeof profile !== "object" || profile === null || Array.isArray(profile)) {
    return { key: "cap_missing_profile", values: { profile: which } };
  }
  const p = profile as Profile;
  const limit = p.DAILY_LIMIT_HOURS;
  if (typeof limit !== "number" || !Number.isInteger(limit) || limit < MIN_DAILY_LIMIT_HOURS) {
    return { key: "cap_limit", values: { profile: which, min: MIN_DAILY_LIMIT_HOURS } };
  }
  const pomodoro = p.POMODORO_START;
  if (pomodoro !== undefined && pomodoro !== null && !(Number.isInteger(pomodoro) && (pomodoro as number) >= 0 && (pomodoro as number) <= 59)) {
    return { key: "cap_break", values: { profile: which } };
  }
  const blocked = blockedMinutes(p.BLOCK_START, p.BLOCK_END);
  if (blocked === null) return { key: "cap_block_malformed", values: { profile: which } };
  if (blocked > MAX_BLOCK_MINUTES) {
    return { key: "cap_block_long", values: { profile: which, hours: MAX_BLOCK_MINUTES / 60 } };
  }
  return null;
}

export function policyProblem(policy: { weekday?: unknown; weekend?: unknown }): CapProblem | null {
  return profileProblem(policy.weekday, "weekday") ?? profileProblem(policy.weekend, "weekend");
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

export function looksLikeDomain(text: string): boolean {
  const t = text.trim().toLowerCase();
  if (t.length === 0 || t.length > 253) return false;
  const labels = t.split(".");
  return labels.length >= 2 && labels.every((l) => LABEL.test(l));
}

// Only plain domains and "*." patterns travel from afar: the machine never runs a regular
// expression it was sent.
export function additionProblem(entry: string): CapProblem | null {
  const t = entry.trim();
  if (t.startsWith("re:")) return { key: "cap_add_regex", values: { entry: t } };
  if (t.includes("*")) {
    if (!t.startsWith("*.") || t.slice(2).includes("*") || !looksLikeDomain(t.slice(2))) {
      return { key: "cap_add_invalid", values: { entry: t } };
    }
    return null;
  }
  return looksLikeDomain(t) ? null : { key: "cap_add_invalid", values: { entry: t } };
}

export function normalizePattern(entry: string): string {
  const t = entry.trim();
  return t.startsWith("re:") ? t : t.toLowerCase();
}

// Whether a domain or "*." pattern blocks the host: the host itself or any name below it.
export function patternCovers(pattern: string, host: string): boolean {
  const p = normalizePattern(pattern);
  const domain = p.startsWith("*.") ? p.slice(2) : p;
  const h = host.toLowerCase();
  if (h === domain) return true;
  if (!h.endsWith("." + domain)) return false;
  const prefix = h.slice(0, h.length - domain.length - 1);
  return prefix.split(".").every((l) => /^[a-z0-9-]+$/.test(l));
}

export function protectedHosts(serverHost: string | null): string[] {
  const hosts = [...NEVER_BLOCKED_HOSTS];
  if (serverHost) hosts.push(serverHost.toLowerCase());
  return hosts;
}

// Additions as the machine would judge them against its reported list; the first problem wins.
export function additionsProblem(additions: string[], existing: unknown, serverHost: string | null): CapProblem | null {
  if (additions.length < 1 || additions.length > MAX_REMOTE_BLOCKLIST_ADD) {
    return { key: "cap_add_count", values: { max: MAX_REMOTE_BLOCKLIST_ADD } };
  }
  for (const entry of additions) {
    const problem = additionProblem(entry);
    if (problem) return problem;
  }
  const list = Array.isArray(existing) ? existing.map((e) => String(e)) : [];
  const seen = new Set(list.map(normalizePattern));
  let total = list.length;
  for (const entry of additions) {
    const n = normalizePattern(entry);
    if (!seen.has(n)) {
      seen.add(n);
      total++;
    }
  }
  if (total > MAX_BLOCKLIST_TOTAL) return { key: "cap_add_total", values: { max: MAX_BLOCKLIST_TOTAL, total } };
  for (const entry of additions) {
    for (const host of protectedHosts(serverHost)) {
      if (patternCovers(entry, host)) return { key: "cap_add_protected", values: { entry: entry.trim(), host } };
    }
  }
  return null;
}

// Lines of a text area as additions: blank lines and surrounding spaces do not count.
export function parseAdditions(text: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l.length > 0);
}
