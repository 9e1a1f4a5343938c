// Acting on a machine: policies signed in the browser, extra time, and the unsigned unlock.
import { api, ApiError, Command, Device } from "./api";
import {
  additionsProblem, CapProblem, MAX_BLOCK_MINUTES, MAX_BLOCKLIST_TOTAL, MAX_REMOTE_BLOCKLIST_ADD, MIN_DAILY_LIMIT_HOURS,
  parseAdditions, policyProblem,
} from "./caps";
import { append, h, nextId, setNotice, statusLine } from "./dom";
import { isProblem, planExtraTime, RESTORE_LIFETIME } from "./extra";
import { t } from "./i18n";
import { when, zoneOf } from "./machine";
import { errorText } from "./messages";
import { deriveKey, mayAskPassword, signingParametersOf, signPolicy } from "./signing";

// How long a policy may wait for its machine before it lapses.
export const POLICY_LIFETIME = 7 * 86400;

export function capText(p: CapProblem): string {
  const values: Record<string, string | number> = { ...(p.values ?? {}) };
  if (typeof values.profile === "string") values.profile = t(values.profile);
  if (typeof values.reason === "string") values.reason = t(values.reason, values);
  return t(p.key, values);
}

// Asks for the machine's control password and derives its key here; the password is dropped as
// soon as the key exists and never leaves the page. Null when the owner cancels.
export function askKey(device: Device, purpose: string): Promise<{ key: CryptoKey; salt: string } | null> {
  return new Promise((resolve) => {
    const params = signingParametersOf(device.status);
    const dialog = h("dialog", { class: "dialog", "aria-labelledby": "pw-title" });
    const close = (value: { key: CryptoKey; salt: string } | null) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const cancel = h("button", { type: "button" }, t("cancel"));
    cancel.addEventListener("click", () => close(null));
    dialog.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      close(null);
    });
    const title = h("h2", { id: "pw-title" }, t("pw_title"));
    if (!mayAskPassword(location.protocol, location.hostname) || !globalThis.crypto?.subtle) {
      append(dialog, title, h("p", { class: "notice notice-error", role: "alert" }, t("insecure_context")), h("div", { class: "actions" }, cancel));
    } else if (!params) {
      append(dialog, title, h("p", { class: "notice notice-error", role: "alert" }, t("no_password_set")), h("div", { class: "actions" }, cancel));
    } else {
      const input = h("input", { id: "pw-input", type: "password", autocomplete: "off", required: true });
      const notice = statusLine("info");
      const ok = h("button", { type: "submit", class: "primary" }, t("pw_sign"));
      const form = h("form", { method: "dialog" },
        h("p", {}, purpose),
        h("label", { for: "pw-input" }, t("pw_label", { name: device.name })), input,
        h("p", { class: "hint" }, t("pw_stays_here")), notice,
        h("div", { class: "actions" }, ok, cancel));
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        ok.disabled = true;
        setNotice(notice, "info", t("pw_deriving"));
        try {
          const key = await deriveKey(input.value, params.salt, params.iterations);
          input.value = "";
          close({ key, salt: params.salt });
        } catch (e) {
          ok.disabled = false;
          setNotice(notice, "error", errorText(e));
        }
      });
      append(dialog, title, form);
    }
    document.body.appendChild(dialog);
    dialog.showModal();
  });
}

// The salt goes along (it is public: the machine reports it), so that the server can tell any
// browser when the machine's password changed under the waiting command.
export async function queueSigned(device: Device, signed: object, salt: string, extra: Record<string, unknown> = {}): Promise<Command> {
  const reply = await api<{ command: Command }>("POST", `devices/${device.id}/commands`, { ...signed, ...extra, signed_salt: salt });
  return reply.command;
}

function capsPanel(serverHost: string): HTMLElement {
  return h("section", { class: "card caps", "aria-labelledby": "caps-title" },
    h("h3", { id: "caps-title" }, t("caps_title")),
    h("ul", {},
      h("li", {}, t("caps_limit", { min: MIN_DAILY_LIMIT_HOURS })),
      h("li", {}, t("caps_block", { hours: MAX_BLOCK_MINUTES / 60 })),
      h("li", {}, t("caps_break")),
      h("li", {}, t("caps_add", { max: MAX_REMOTE_BLOCKLIST_ADD, total: MAX_BLOCKLIST_TOTAL })),
      h("li", {}, t("caps_add_forms")),
      h("li", {}, t("caps_protected", { host: serverHost })),
      h("li", {}, t("caps_tighten_only"))));
}

function profileFields(which: "weekday" | "weekend", p: any): { fieldset: HTMLElement; read: () => Record<string, unknown> } {
  const id = (f: string) => `${which}-${f}`;
  const limit = h("input", { id: id("limit"), type: "number", min: 1, step: 1, inputmode: "numeric", value: p?.DAILY_LIMIT_HOURS ?? "" });
  const start = h("input", { id: id("start"), type: "time", value: normalTime(p?.BLOCK_START) });
  const end = h("input", { id: id("end"), type: "time", value: normalTime(p?.BLOCK_END) });
  const pomodoro = h("input", { id: id("break"), type: "number", min: 0, max: 59, step: 1, inputmode: "numeric", value: p?.POMODORO_START ?? "", "aria-describedby": id("break-hint") });
  const fieldset = h("fieldset", { class: "card" },
    h("legend", {}, t(which)),
    h("label", { for: id("limit") }, t("daily_limit_hours")), limit,
    h("label", { for: id("start") }, t("block_start")), start,
    h("label", { for: id("end") }, t("block_end")), end,
    h("label", { for: id("break") }, t("break_minute")), pomodoro,
    h("p", { class: "hint", id: id("break-hint") }, t("break_hint")));
  const read = () => {
    // Members the page does not edit stay as the machine reported them.
    const out: Record<string, unknown> = { ...(p && typeof p === "object" ? p : {}) };
    out.DAILY_LIMIT_HOURS = limit.value === "" ? null : Number(limit.value);
    out.BLOCK_START = start.value;
    out.BLOCK_END = end.value;
    if (pomodoro.value === "") {
      if ("POMODORO_START" in out) out.POMODORO_START = null;
    } else {
      out.POMODORO_START = Number(pomodoro.value);
    }
    return out;
  };
  return { fieldset, read };
}

// "7:5" as the machine may store it, "07:05" as a time field wants it.
function normalTime(v: unknown): string {
  const m = /^(\d{1,2}):(\d{1,2})$/.exec(String(v ?? ""));
  return m ? `${m[1].padStart(2, "0")}:${m[2].padStart(2, "0")}` : "";
}

export function renderPolicies(body: HTMLElement, device: Device): void {
  const policy = device.status?.policy;
  if (!policy) {
    body.appendChild(h("p", {}, t("state_no_report")));
    return;
  }
  const weekday = profileFields("weekday", policy.weekday);
  const weekend = profileFields("weekend", policy.weekend);
  const addId = nextId("add");
  const additions = h("textarea", { id: addId, rows: 5, dir: "ltr", spellcheck: "false", "aria-describedby": addId + "-hint" });
  const notice = statusLine("info");
  const send = h("button", { type: "submit", class: "primary" }, t("send"));
  const form = h("form", { class: "policy-form", novalidate: true },
    h("div", { class: "profiles" }, weekday.fieldset, weekend.fieldset),
    h("div", { class: "card" },
      h("label", { for: addId }, t("add_blocklist")), additions,
      h("p", { class: "hint", id: addId + "-hint" }, t("add_blocklist_hint"))),
    capsPanel(location.hostname), notice, h("div", { class: "actions" }, send));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const payload: Record<string, unknown> = { weekday: weekday.read(), weekend: weekend.read() };
    const problem = policyProblem(payload as any);
    if (problem) return setNotice(notice, "error", capText(problem));
    const adds = parseAdditions(additions.value);
    if (adds.length) {
      const addProblem = additionsProblem(adds, policy.DNS_BLOCKLIST, location.hostname);
      if (addProblem) return setNotice(notice, "error", capText(addProblem));
      payload.DNS_BLOCKLIST_ADD = adds;
    }
    setNotice(notice, "info", "");
    const signing = await askKey(device, t("pw_purpose_policy"));
    if (!signing) return;
    send.disabled = true;
    try {
      const expires = Math.floor(Date.now() / 1000) + POLICY_LIFETIME;
      const signed = await signPolicy(signing.key, device.id, payload, expires);
      const cmd = await queueSigned(device, signed, signing.salt);
      setNotice(notice, "ok", t("policy_queued", { id: cmd.id }));
      additions.value = "";
    } catch (e) {
      setNotice(notice, "error", errorText(e));
    } finally {
      send.disabled = false;
    }
  });
  append(body, h("p", { class: "lead" }, t("policies_lead")), form);
}

export function renderExtraTime(body: HTMLElement, device: Device): void {
  const zone = zoneOf(device);
  const policy = device.status?.policy;
  if (!policy || !zone) {
    body.appendChild(h("p", {}, t("state_no_report")));
    return;
  }
  const notice = statusLine("info");
  const group = h("div", { class: "actions", role: "group", "aria-label": t("extra_choose") });
  const midnight = when(device, planOrNull(policy, zone)?.midnight ?? null);
  append(body, h("p", { class: "lead" }, t("extra_lead", { midnight })), group, notice);
  for (const n of [1, 2, 3]) {
    const b = h("button", { type: "button", class: n === 1 ? "primary" : "" }, n === 1 ? t("extra_one") : t("extra_n", { n }));
    b.addEventListener("click", () => giveExtra(device, zone, policy, n, notice, group));
    group.appendChild(b);
  }
}

function planOrNull(policy: any, zone: string) {
  const p = planExtraTime(policy, zone, 1, Date.now() / 1000);
  return isProblem(p) ? null : p;
}

async function giveExtra(device: Device, zone: string, policy: any, hours: number, notice: HTMLElement, group: HTMLElement): Promise<void> {
  const plan = planExtraTime(policy, zone, hours, Math.floor(Date.now() / 1000));
  if (isProblem(plan)) return setNotice(notice, "error", capText(plan));
  const signing = await askKey(device, t("pw_purpose_extra", { n: hours, to: plan.to }));
  if (!signing) return;
  const buttons = [...group.querySelectorAll("button")];
  buttons.forEach((b) => (b.disabled = true));
  let raise: Command | null = null;
  try {
    // One password entry signs both: the raise lapses at midnight if it never reached the machine,
    // the restore may only be released from midnight on and lives a week past it.
    const signedRaise = await signPolicy(signing.key, device.id, plan.raise, plan.midnight);
    const signedRestore = await signPolicy(signing.key, device.id, plan.restore, plan.midnight + RESTORE_LIFETIME);
    raise = await queueSigned(device, signedRaise, signing.salt);
    await queueSigned(device, signedRestore, signing.salt, { not_before: plan.midnight, restore_of: raise.id });
    setNotice(notice, "ok", t("extra_queued", { n: hours, to: plan.to, midnight: when(device, plan.midnight) }));
  } catch (e) {
    // A raise without its restore would keep the extra hours for good: take it back.
    if (raise) {
      try {
        await api("POST", `devices/${device.id}/commands/${raise.id}/cancel`);
      } catch {
        /* reported below */
      }
    }
    setNotice(notice, "error", raise ? t("extra_restore_failed", { reason: errorText(e) }) : errorText(e));
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

export function renderUnlock(body: HTMLElement, device: Device): void {
  const pause = h("input", { id: "unlock-pause", type: "checkbox", checked: true });
  const clearPw = h("input", { id: "unlock-clear", type: "checkbox" });
  const notice = statusLine("info");
  const send = h("button", { type: "submit", class: "primary" }, t("unlock_send"));
  const form = h("form", { class: "card" },
    h("p", { class: "notice notice-warn" }, t("unlock_one_way")),
    h("div", { class: "check" }, pause, h("label", { for: "unlock-pause" }, t("unlock_pause"))),
    h("div", { class: "check" }, clearPw, h("label", { for: "unlock-clear" }, t("unlock_clear"))),
    h("p", { class: "hint" }, t("unlock_clear_hint")),
    notice, h("div", { class: "actions" }, send));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!pause.checked && !clearPw.checked) return setNotice(notice, "error", t("unlock_nothing"));
    send.disabled = true;
    try {
      const r = await api<{ command: Command }>("POST", `devices/${device.id}/commands`, {
        action: "unlock",
        payload: { pause: pause.checked, clear_password: clearPw.checked },
      });
      setNotice(notice, "ok", t("unlock_queued", { id: r.command.id }));
    } catch (e) {
      setNotice(notice, "error", e instanceof ApiError ? errorText(e) : String(e));
    } finally {
      send.disabled = false;
    }
  });
  append(body, h("p", { class: "lead" }, t("unlock_lead")), form);
}
