// One machine: its state at a glance and the tabs that act on it.
import { api, Command, Device } from "./api";
import { renderCommands } from "./commands";
import { append, clear, h, setNotice, statusLine } from "./dom";
import { language, t } from "./i18n";
import { errorText } from "./messages";
import { renderExtraTime, renderPolicies, renderUnlock } from "./policy";
import { renderReports } from "./reports";
import { isCancellable } from "./results";
import { commandIsStale } from "./signed";
import { formatDuration, formatInZone, isValidZone, localDate } from "./time";

export const TABS = ["overview", "reports", "policies", "extra", "unlock", "commands"];

// The zone the machine's times are shown in: its own, as it reported it. Before a first report
// nothing is known, and the page says which zone it used instead.
export function zoneOf(d: Device): string | null {
  return isValidZone(d.time_zone) ? d.time_zone : null;
}

function zoneLabel(d: Device): string {
  const z = zoneOf(d);
  return z ? t("zone_machine", { zone: z }) : t("zone_unknown");
}

export function when(d: Device, seconds: number | null | undefined): string {
  if (!seconds) return t("never");
  return formatInZone(seconds, zoneOf(d), language());
}

// Today's figures only when the newest reported day is the machine's today.
export function todayOf(d: Device, nowSeconds = Date.now() / 1000): { used: number; limit: number | null; profile: string | null } | null {
  const z = zoneOf(d);
  if (!d.today || !z) return null;
  if (d.today.date !== localDate(z, nowSeconds)) return { used: 0, limit: null, profile: null };
  return { used: d.today.used_seconds, limit: d.today.limit_seconds, profile: d.today.profile };
}

function badge(kind: string, text: string): HTMLElement {
  return h("span", { class: `badge badge-${kind}` }, text);
}

export function machineSummary(d: Device, link: boolean): HTMLElement {
  const st = d.status ?? null;
  const locale = language();
  const badges = h("p", { class: "badges" });
  if (d.revoked) badges.appendChild(badge("bad", t("state_revoked")));
  if (!st) {
    badges.appendChild(badge("neutral", t("state_no_report")));
  } else {
    badges.appendChild(st.paused ? badge("warn", t("state_paused")) : badge("good", t("state_enforcing")));
    if (st.ntp_state !== "synced") badges.appendChild(badge("warn", t("state_clock_unverified")));
    const mode = st.policy?.mode === "fullscreen" ? t("mode_fullscreen") : t("mode_normal");
    badges.appendChild(badge("neutral", t("state_mode", { mode })));
  }
  const today = todayOf(d);
  const facts = h("dl", { class: "facts" });
  const add = (label: string, value: string) => append(facts, h("dt", {}, label), h("dd", {}, value));
  if (today) {
    if (today.profile) add(t("profile_in_force"), today.profile === "weekend" ? t("weekend") : t("weekday"));
    add(t("used_today"), formatDuration(today.used, locale));
    if (today.limit !== null) add(t("left_today"), formatDuration(Math.max(0, today.limit - today.used), locale));
  }
  add(t("last_seen"), when(d, d.last_seen_at));
  add(t("time_zone"), zoneLabel(d));
  const title = link ? h("a", { href: `#/machines/${d.id}/overview` }, d.name || t("unnamed")) : document.createTextNode(d.name || t("unnamed"));
  return h("article", { class: "card machine" },
    h("h2", {}, title),
    h("p", { class: "sub" }, [d.platform, d.agent_version].filter(Boolean).join(" · ")),
    badges, facts);
}

export async function renderMachine(main: HTMLElement, id: number, tab: string, alive: () => boolean): Promise<void> {
  if (!TABS.includes(tab)) tab = "overview";
  clear(main);
  const notice = statusLine("info");
  main.appendChild(notice);
  setNotice(notice, "info", t("loading"));
  let device: Device;
  try {
    device = (await api<{ device: Device }>("GET", `devices/${id}`)).device;
  } catch (e) {
    setNotice(notice, "error", errorText(e));
    return;
  }
  if (!alive()) return;
  clear(main);
  const h1 = h("h1", { tabindex: "-1" }, device.name || t("unnamed"));
  const tabs = h("ul", { class: "tabs" });
  for (const name of TABS) {
    const a = h("a", { href: `#/machines/${id}/${name}` }, t("tab_" + name));
    if (name === tab) a.setAttribute("aria-current", "page");
    tabs.appendChild(h("li", {}, a));
  }
  const body = h("section", { class: "tab-body", "aria-labelledby": "tab-title" });
  const alerts = h("div");
  append(main, h("p", { class: "crumbs" }, h("a", { href: "#/machines" }, t("nav_machines"))), h1,
    h("nav", { "aria-label": t("tabs_label") }, tabs), alerts, body);
  if (tab !== "commands") staleAlert(alerts, device);
  const title = h("h2", { id: "tab-title" }, t("tab_" + tab));
  body.appendChild(title);
  switch (tab) {
    case "reports":
      return renderReports(body, device);
    case "policies":
      return renderPolicies(body, device);
    case "extra":
      return renderExtraTime(body, device);
    case "unlock":
      return renderUnlock(body, device);
    case "commands":
      return renderCommands(body, device);
    default:
      return renderOverview(body, device);
  }
}

function renderOverview(body: HTMLElement, d: Device): void {
  const summary = machineSummary(d, false);
  const rules = h("div", { class: "rules" });
  const policy = d.status?.policy;
  if (policy) {
    for (const which of ["weekday", "weekend"] as const) {
      const p = policy[which];
      if (!p || typeof p !== "object") continue;
      rules.appendChild(h("div", { class: "card" },
        h("h3", {}, t(which)),
        h("dl", { class: "facts" },
          h("dt", {}, t("daily_limit")), h("dd", {}, t("hours_n", { n: Number(p.DAILY_LIMIT_HOURS ?? 0) })),
          h("dt", {}, t("block_window")), h("dd", { dir: "ltr" }, `${p.BLOCK_START ?? "—"} – ${p.BLOCK_END ?? "—"}`),
          h("dt", {}, t("break_minute")), h("dd", {}, p.POMODORO_START === null || p.POMODORO_START === undefined ? t("none") : String(p.POMODORO_START)))));
    }
    const list: unknown[] = Array.isArray(policy.DNS_BLOCKLIST) ? policy.DNS_BLOCKLIST : [];
    const ul = h("ul", { class: "plain-list", dir: "ltr" });
    for (const entry of list.slice(0, 50)) ul.appendChild(h("li", {}, String(entry)));
    rules.appendChild(h("div", { class: "card" }, h("h3", {}, t("blocklist_n", { n: list.length })), list.length ? ul : h("p", {}, t("none"))));
  }
  const remove = h("button", { type: "button", class: "danger" }, t("unlink"));
  const notice = statusLine("info");
  remove.addEventListener("click", async () => {
    if (!window.confirm(t("unlink_confirm", { name: d.name }))) return;
    try {
      await api("DELETE", `devices/${d.id}`);
      location.hash = "#/machines";
    } catch (e) {
      setNotice(notice, "error", errorText(e));
    }
  });
  append(body, summary, h("h3", {}, t("rules_reported")), policy ? rules : h("p", {}, t("state_no_report")),
    h("div", { class: "actions" }, remove), notice);
}

// A signed command still waiting whose salt the machine no longer reports will be refused; for a
// held restore that means the extra time would stay for good. Said on every tab of the machine.
async function staleAlert(slot: HTMLElement, device: Device): Promise<void> {
  let cmds: Command[];
  try {
    cmds = (await api<{ commands: Command[] }>("GET", `devices/${device.id}/commands?limit=50`)).commands;
  } catch {
    return; // the commands tab says what went wrong
  }
  const salt = device.status?.control_salt;
  const stale = cmds.filter((c) => c.action === "set_policy" && isCancellable(c.state) && commandIsStale(device.id, c, salt));
  if (!stale.length) return;
  slot.appendChild(h("p", { class: "notice notice-warn", role: "alert" },
    t(stale.some((c) => c.restore_of) ? "stale_restore" : "stale"), " ",
    h("a", { href: `#/machines/${device.id}/commands` }, t("tab_commands"))));
}
