// What the machine did: daily use against its limit, applications of a day, domains and events.
import {
  BarController, BarElement, CategoryScale, Chart, Legend, LinearScale, LineController, LineElement, PointElement, Tooltip,
} from "chart.js";
import { api, Device, UsageDay } from "./api";
import { append, clear, h, nextId, setNotice, statusLine } from "./dom";
import { isRtl, language, t } from "./i18n";
import { when, zoneOf } from "./machine";
import { errorText } from "./messages";
import { addDays, formatDuration, localDate } from "./time";

Chart.register(BarController, BarElement, CategoryScale, LinearScale, LineController, LineElement, PointElement, Legend, Tooltip);

const RANGES = [14, 30, 90];

function machineToday(d: Device): string {
  const z = zoneOf(d);
  if (z) return localDate(z, Date.now() / 1000);
  return d.today?.date ?? new Date().toISOString().slice(0, 10);
}

// Every day of the range, with the days the machine did not report left empty rather than invented.
export function fillDays(days: UsageDay[], from: string, to: string): { date: string; day: UsageDay | null }[] {
  const byDate = new Map(days.map((d) => [d.date, d]));
  const out: { date: string; day: UsageDay | null }[] = [];
  for (let date = from; date <= to; date = addDays(date, 1)) out.push({ date, day: byDate.get(date) ?? null });
  return out;
}

export function renderReports(body: HTMLElement, d: Device): void {
  const usage = h("section", { class: "card", "aria-labelledby": "usage-title" });
  const apps = h("section", { class: "card", "aria-labelledby": "apps-title" });
  const domains = h("section", { class: "card", "aria-labelledby": "domains-title" });
  const events = h("section", { class: "card", "aria-labelledby": "events-title" });
  append(body, h("p", { class: "hint" }, t("reports_zone", { zone: zoneOf(d) ?? t("zone_unknown") })), usage, apps, domains, events);
  renderUsage(usage, d);
  renderDay(apps, domains, d, machineToday(d));
  renderEvents(events, d);
}

let chart: Chart | null = null;

function renderUsage(box: HTMLElement, d: Device): void {
  const rangeId = nextId("range");
  const select = h("select", { id: rangeId });
  for (const n of RANGES) select.appendChild(h("option", { value: n }, t("last_n_days", { n })));
  const canvasBox = h("div", { class: "chart-box" });
  const table = h("details", { class: "table-toggle" });
  const notice = statusLine("info");
  append(box, h("h3", { id: "usage-title" }, t("usage_title")),
    h("div", { class: "inline-field" }, h("label", { for: rangeId }, t("range")), select), notice, canvasBox, table);
  const load = async () => {
    const days = Number(select.value);
    const to = machineToday(d);
    const from = addDays(to, -(days - 1));
    setNotice(notice, "info", t("loading"));
    try {
      const reply = await api<{ days: UsageDay[] }>("GET", `devices/${d.id}/usage?from=${from}&to=${to}`);
      setNotice(notice, "info", "");
      drawUsage(canvasBox, table, fillDays(reply.days, from, to));
    } catch (e) {
      setNotice(notice, "error", errorText(e));
    }
  };
  select.addEventListener("change", load);
  load();
}

function hours(seconds: number | null | undefined): number | null {
  return seconds === null || seconds === undefined ? null : Math.round((seconds / 3600) * 100) / 100;
}

function drawUsage(canvasBox: HTMLElement, table: HTMLElement, rows: { date: string; day: UsageDay | null }[]): void {
  const locale = language();
  const used = rows.map((r) => hours(r.day?.used_seconds ?? null));
  const limit = rows.map((r) => hours(r.day?.limit_seconds ?? null));
  // Days over the limit carry a triangle above the bar, so they stand out without colour.
  const over = rows.map((r, i) => (used[i] !== null && limit[i] !== null && used[i]! > limit[i]! ? used[i] : null));
  const overCount = over.filter((x) => x !== null).length;
  const reported = used.filter((x) => x !== null).length;
  clear(canvasBox);
  const canvas = h("canvas", { role: "img", "aria-label": t("usage_chart_label", { days: rows.length, reported, over: overCount }) });
  canvasBox.appendChild(canvas);
  chart?.destroy();
  const dark = matchMedia("(prefers-color-scheme: dark)").matches;
  const ink = dark ? "#e8eaed" : "#1f2328";
  chart = new Chart(canvas, {
    type: "bar",
    data: {
      labels: rows.map((r) => new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", timeZone: "UTC" }).format(new Date(r.date + "T00:00:00Z"))),
      datasets: [
        { type: "bar", label: t("chart_used"), data: used, backgroundColor: dark ? "#5b8def" : "#2f5fb3", order: 2 },
        { type: "line", label: t("chart_limit"), data: limit, borderColor: ink, borderDash: [6, 4], borderWidth: 2, pointStyle: "rectRot", pointRadius: 3, backgroundColor: ink, stepped: "middle", spanGaps: false, order: 1 },
        { type: "line", label: t("chart_over"), data: over, showLine: false, pointStyle: "triangle", pointRadius: 7, borderColor: ink, backgroundColor: dark ? "#ffb4a9" : "#b3261e", order: 0 },
      ],
    },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      locale,
      scales: {
        x: { reverse: isRtl(language()), ticks: { color: ink, autoSkip: true, maxRotation: 0 } },
        y: { beginAtZero: true, position: isRtl(language()) ? "right" : "left", ticks: { color: ink }, title: { display: true, text: t("hours"), color: ink } },
      },
      plugins: {
        legend: { rtl: isRtl(language()), labels: { usePointStyle: true, color: ink } },
        tooltip: { rtl: isRtl(language()) },
      },
    },
  });
  clear(table);
  const tbody = h("tbody");
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i];
    tbody.appendChild(h("tr", {},
      h("th", { scope: "row" }, r.date),
      h("td", {}, r.day ? formatDuration(r.day.used_seconds, locale) : t("not_reported")),
      h("td", {}, r.day && r.day.limit_seconds !== null ? formatDuration(r.day.limit_seconds, locale) : "—"),
      h("td", {}, over[i] !== null ? t("over_yes") : "")));
  }
  append(table, h("summary", {}, t("show_table")),
    h("div", { class: "table-wrap" }, h("table", {},
      h("thead", {}, h("tr", {}, h("th", { scope: "col" }, t("date")), h("th", { scope: "col" }, t("chart_used")), h("th", { scope: "col" }, t("chart_limit")), h("th", { scope: "col" }, t("chart_over")))),
      tbody)));
}

function renderDay(apps: HTMLElement, domains: HTMLElement, d: Device, initial: string): void {
  const dateId = nextId("day");
  const date = h("input", { id: dateId, type: "date", value: initial, max: initial });
  const appsBody = h("div");
  const domainsBody = h("div");
  append(apps, h("h3", { id: "apps-title" }, t("apps_title")), h("div", { class: "inline-field" }, h("label", { for: dateId }, t("day")), date), appsBody);
  append(domains, h("h3", { id: "domains-title" }, t("domains_title")), domainsBody);
  const load = async () => {
    const day = date.value;
    if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return;
    const locale = language();
    clear(appsBody);
    clear(domainsBody);
    try {
      const a = await api<{ apps: { app: string; exe_path: string; seconds: number }[] }>("GET", `devices/${d.id}/apps?date=${day}`);
      if (!a.apps.length) appsBody.appendChild(h("p", {}, t("apps_none")));
      const max = Math.max(1, ...a.apps.map((x) => x.seconds));
      const list = h("ul", { class: "bars" });
      for (const x of a.apps) {
        const meter = h("meter", { min: 0, max, value: x.seconds, "aria-label": x.app });
        list.appendChild(h("li", {},
          h("span", { class: "bar-name" }, h("bdi", {}, x.app), x.exe_path ? h("small", { dir: "ltr" }, x.exe_path) : null),
          meter, h("span", { class: "bar-value" }, formatDuration(x.seconds, locale))));
      }
      if (a.apps.length) appsBody.appendChild(list);
    } catch (e) {
      appsBody.appendChild(h("p", { class: "notice notice-error", role: "alert" }, errorText(e)));
    }
    try {
      const r = await api<{ domains: { domain: string; queries: number; blocked: number }[] }>("GET", `devices/${d.id}/domains?date=${day}&limit=50`);
      if (!r.domains.length) {
        domainsBody.appendChild(h("p", {}, t("domains_none")));
        return;
      }
      const nf = new Intl.NumberFormat(locale);
      const tbody = h("tbody");
      for (const x of r.domains) {
        tbody.appendChild(h("tr", {}, h("th", { scope: "row", dir: "ltr" }, x.domain), h("td", {}, nf.format(x.queries)), h("td", {}, nf.format(x.blocked))));
      }
      domainsBody.appendChild(h("div", { class: "table-wrap" }, h("table", {},
        h("thead", {}, h("tr", {}, h("th", { scope: "col" }, t("domain")), h("th", { scope: "col" }, t("queries")), h("th", { scope: "col" }, t("blocked")))),
        tbody)));
    } catch (e) {
      domainsBody.appendChild(h("p", { class: "notice notice-error", role: "alert" }, errorText(e)));
    }
  };
  date.addEventListener("change", load);
  load();
}

const EVENT_KINDS = new Set(["paused", "resumed", "night_block", "limit_reached", "pomodoro_suspend", "agent_linked", "agent_unlinked"]);

export function eventSeconds(occurred: unknown): number | null {
  if (typeof occurred === "number") return occurred;
  if (typeof occurred === "string") {
    const ms = Date.parse(occurred);
    return Number.isNaN(ms) ? null : Math.floor(ms / 1000);
  }
  return null;
}

function detailText(detail: unknown): string {
  if (detail === null || detail === undefined) return "";
  if (typeof detail === "object" && !Array.isArray(detail) && (detail as any).by === "remote unlock") return t("event_by_remote");
  return typeof detail === "string" ? detail : JSON.stringify(detail);
}

function renderEvents(box: HTMLElement, d: Device): void {
  const list = h("ol", { class: "timeline" });
  const more = h("button", { type: "button" }, t("load_more"));
  const notice = statusLine("info");
  append(box, h("h3", { id: "events-title" }, t("events_title")), notice, list, h("div", { class: "actions" }, more));
  let before: number | null = null;
  const load = async () => {
    try {
      const q = before === null ? "limit=50" : `before=${before}&limit=50`;
      const r = await api<{ events: any[] }>("GET", `devices/${d.id}/events?${q}`);
      if (before === null && !r.events.length) setNotice(notice, "info", t("events_none"));
      for (const ev of r.events) {
        const kind = String(ev.kind);
        const secs = eventSeconds(ev.occurred_at);
        const label = EVENT_KINDS.has(kind) ? t("event_" + kind) : kind;
        const detail = detailText(ev.detail);
        list.appendChild(h("li", {},
          h("time", secs ? { datetime: new Date(secs * 1000).toISOString() } : {}, secs ? when(d, secs) : String(ev.occurred_at ?? "")),
          h("span", { class: "event-kind" }, label), detail ? h("bdi", { class: "event-detail" }, detail) : null));
        before = ev.id;
      }
      more.hidden = r.events.length < 50;
    } catch (e) {
      setNotice(notice, "error", errorText(e));
    }
  };
  more.addEventListener("click", load);
  load();
}
