// Each command's life: queued or held, delivered, then applied or refused with the machine's reason.
import { api, Command, Device } from "./api";
import { append, clear, h, setNotice, statusLine } from "./dom";
import { t } from "./i18n";
import { when } from "./machine";
import { errorText } from "./messages";
import { askKey, queueSigned } from "./policy";
import { isCancellable, isResendable, resultKey } from "./results";
import { commandIsStale } from "./signed";
import { signPolicy } from "./signing";
import { POLICY_LIFETIME } from "./policy";

export function resultText(cmd: Command): string {
  const key = resultKey(cmd.result);
  if (key === "result_error") return t(key, { reason: (cmd.result ?? "").slice("error: ".length) });
  if (key) return t(key);
  return cmd.result ?? "";
}

function describe(cmd: Command): string {
  if (cmd.action === "unlock") {
    const p = cmd.payload ?? {};
    const parts = [p.pause ? t("unlock_pause") : null, p.clear_password ? t("unlock_clear") : null].filter(Boolean);
    return `${t("action_unlock")}: ${parts.join(", ") || t("none")}`;
  }
  if (cmd.action === "set_policy") {
    const p = cmd.payload ?? {};
    const hours = (w: string) => (p[w] && typeof p[w] === "object" ? p[w].DAILY_LIMIT_HOURS : "—");
    const adds = Array.isArray(p.DNS_BLOCKLIST_ADD) ? p.DNS_BLOCKLIST_ADD.length : 0;
    const base = t("policy_summary", { weekday: String(hours("weekday")), weekend: String(hours("weekend")), adds });
    return cmd.restore_of ? `${t("action_restore", { id: cmd.restore_of })} ${base}` : `${t("action_set_policy")} ${base}`;
  }
  return cmd.action;
}

export async function renderCommands(body: HTMLElement, device: Device): Promise<void> {
  const notice = statusLine("info");
  const list = h("ol", { class: "commands" });
  const refresh = h("button", { type: "button" }, t("refresh"));
  append(body, h("div", { class: "actions" }, refresh), notice, list);
  const salt = device.status?.control_salt;
  const load = async () => {
    clear(list);
    setNotice(notice, "info", t("loading"));
    let cmds: Command[];
    try {
      cmds = (await api<{ commands: Command[] }>("GET", `devices/${device.id}/commands?limit=50`)).commands;
    } catch (e) {
      return setNotice(notice, "error", errorText(e));
    }
    setNotice(notice, "info", cmds.length ? "" : t("commands_none"));
    for (const cmd of cmds) list.appendChild(commandItem(device, cmd, salt, notice, load));
  };
  refresh.addEventListener("click", load);
  await load();
}

function commandItem(device: Device, cmd: Command, salt: string | undefined, notice: HTMLElement, reload: () => Promise<void>): HTMLElement {
  const facts = h("dl", { class: "facts" });
  const add = (label: string, value: string | null) => value && append(facts, h("dt", {}, label), h("dd", {}, value));
  add(t("cmd_created"), when(device, cmd.created_at));
  if (cmd.not_before) add(t("cmd_not_before"), when(device, cmd.not_before));
  add(t("cmd_expires"), when(device, cmd.expires_at));
  if (cmd.delivered_at) add(t("cmd_delivered"), t("cmd_delivered_n", { when: when(device, cmd.delivered_at), n: cmd.delivery_count }));
  if (cmd.acked_at) add(t("cmd_answered"), when(device, cmd.acked_at));
  // A resent command the machine had already used: the server judged it applied, and the
  // machine's "replayed nonce" would only confuse.
  const probablyApplied = cmd.note === "probably applied earlier";
  const result = probablyApplied ? t("note_probably_applied") : resultText(cmd);
  if (result) add(t("cmd_result"), result);
  if (cmd.note && !probablyApplied) add(t("cmd_note"), cmd.note === "policy changed on the machine" ? t("note_policy_changed") : cmd.note);
  const item = h("li", { class: `card command state-${cmd.state}` },
    h("h3", {}, h("span", { class: `badge badge-state` }, t("cmd_state_" + cmd.state)), " ", describe(cmd)),
    facts);
  const waiting = isCancellable(cmd.state);
  if (cmd.action === "set_policy" && waiting && commandIsStale(device.id, cmd, salt)) {
    item.appendChild(h("p", { class: "notice notice-warn", role: "note" }, cmd.restore_of ? t("stale_restore") : t("stale")));
  }
  if (cmd.result === "rejected: bad signature") item.appendChild(h("p", { class: "notice notice-error" }, t("bad_signature_help")));
  const actions = h("div", { class: "actions" });
  if (waiting) {
    const cancel = h("button", { type: "button" }, t("cmd_cancel"));
    cancel.addEventListener("click", async () => {
      try {
        await api("POST", `devices/${device.id}/commands/${cmd.id}/cancel`);
        reload();
      } catch (e) {
        setNotice(notice, "error", errorText(e));
      }
    });
    actions.appendChild(cancel);
  }
  if (isResendable(cmd) || (waiting && commandIsStale(device.id, cmd, salt))) {
    const again = h("button", { type: "button" }, cmd.action === "set_policy" ? t("cmd_sign_again") : t("cmd_resend"));
    again.addEventListener("click", () => resend(device, cmd, notice, reload));
    actions.appendChild(again);
  }
  if (actions.childNodes.length) item.appendChild(actions);
  return item;
}

async function resend(device: Device, cmd: Command, notice: HTMLElement, reload: () => Promise<void>): Promise<void> {
  try {
    if (cmd.action === "unlock") {
      await api("POST", `devices/${device.id}/commands`, { action: "unlock", payload: cmd.payload });
    } else {
      // A new nonce and expiry need a new signature; a restore keeps its hour and its link.
      const signing = await askKey(device, t("pw_purpose_policy"));
      if (!signing) return;
      const now = Math.floor(Date.now() / 1000);
      const notBefore = cmd.not_before && cmd.not_before > now ? cmd.not_before : null;
      const expires = notBefore && cmd.expires_at > now ? cmd.expires_at : now + POLICY_LIFETIME;
      const signed = await signPolicy(signing.key, device.id, cmd.payload, expires);
      const extra: Record<string, unknown> = {};
      if (notBefore) extra.not_before = notBefore;
      if (cmd.restore_of) extra.restore_of = cmd.restore_of;
      await queueSigned(device, signed, signing.salt, extra);
      if (isCancellable(cmd.state)) await api("POST", `devices/${device.id}/commands/${cmd.id}/cancel`);
    }
    // The list's own reload resets the notice, so the confirmation comes after it.
    await reload();
    setNotice(notice, "ok", t("cmd_resent"));
  } catch (e) {
    setNotice(notice, "error", errorText(e));
  }
}
