// Times as the machine lives them. A machine's day, its limit and its midnight are those of its own
// time zone, which may not be the owner's; showing UTC or the browser's zone would put "today" on
// the wrong day for half the world.

export function isValidZone(zone: unknown): zone is string {
  if (typeof zone !== "string" || zone === "") return false;
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

interface Parts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

function partsIn(zone: string, epochMs: number): Parts {
  const fmt = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    hourCycle: "h23",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
  const out: Record<string, number> = {};
  for (const p of fmt.formatToParts(new Date(epochMs))) {
    if (p.type !== "literal") out[p.type] = parseInt(p.value, 10);
  }
  return { year: out.year, month: out.month, day: out.day, hour: out.hour % 24, minute: out.minute, second: out.second };
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

// "YYYY-MM-DD" of the instant in the zone.
export function localDate(zone: string, epochSeconds: number): string {
  const p = partsIn(zone, epochSeconds * 1000);
  return `${p.year}-${pad(p.month)}-${pad(p.day)}`;
}

// Shifts a "YYYY-MM-DD" by whole days (calendar arithmetic, no zone involved).
export function addDays(date: string, days: number): string {
  const [y, m, d] = date.split("-").map((x) => parseInt(x, 10));
  const t = new Date(Date.UTC(y, m - 1, d + days));
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

// Monday to Friday follow the weekday profile, Saturday and Sunday the weekend one.
export function profileForDate(date: string): "weekday" | "weekend" {
  const [y, m, d] = date.split("-").map((x) => parseInt(x, 10));
  const dow = new Date(Date.UTC(y, m - 1, d)).getUTCDay();
  return dow === 0 || dow === 6 ? "weekend" : "weekday";
}

// Zone offset at an instant, in seconds east of UTC.
function offsetAt(zone: string, epochSeconds: number): number {
  const p = partsIn(zone, epochSeconds * 1000);
  const asUtc = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) / 1000;
  return asUtc - Math.floor(epochSeconds);
}

// The first instant of the machine's next local day: the moment an extra hour granted "today" ends.
// Where a zone skips midnight (a daylight-saving change at 00:00) the day begins at the first
// instant that exists, which the loop below finds by stepping back while the date stays the same.
export function nextLocalMidnight(zone: string, nowSeconds: number): number {
  const tomorrow = addDays(localDate(zone, nowSeconds), 1);
  const [y, m, d] = tomorrow.split("-").map((x) => parseInt(x, 10));
  const naive = Date.UTC(y, m - 1, d) / 1000;
  let t = naive - offsetAt(zone, naive);
  t = naive - offsetAt(zone, t);
  // Settle on the earliest instant whose local date is tomorrow.
  while (localDate(zone, t) !== tomorrow) t += 60;
  while (localDate(zone, t - 1) === tomorrow) t -= 60;
  const p = partsIn(zone, t * 1000);
  return t - p.second;
}

// A time as the machine's clock showed it, with the zone named so nobody reads it as their own.
export function formatInZone(epochSeconds: number, zone: string | null, locale: string): string {
  const opts: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" };
  if (zone && isValidZone(zone)) opts.timeZone = zone;
  try {
    return new Intl.DateTimeFormat(locale, opts).format(new Date(epochSeconds * 1000));
  } catch {
    return new Date(epochSeconds * 1000).toISOString();
  }
}

export function formatDuration(seconds: number, locale: string): string {
  const total = Math.max(0, Math.round(seconds / 60));
  const h = Math.floor(total / 60);
  const m = total % 60;
  const nf = new Intl.NumberFormat(locale);
  try {
    const hf = new Intl.NumberFormat(locale, { style: "unit", unit: "hour", unitDisplay: "narrow" });
    const mf = new Intl.NumberFormat(locale, { style: "unit", unit: "minute", unitDisplay: "narrow" });
    return h > 0 ? `${hf.format(h)} ${mf.format(m)}` : mf.format(m);
  } catch {
    return h > 0 ? `${nf.format(h)}h ${nf.format(m)}m` : `${nf.format(m)}m`;
  }
}
