// The owner's page: the shell (header, language switch, navigation), the router and the screens
// that need no machine (sign in, pairing, the list of machines).
import { api, ApiError, basePath, Device, normalizeUserCode, setCsrfToken, whenSignedOut } from "./api";
import { append, clear, h, nextId, setNotice, statusLine } from "./dom";
import { isRtl, LANGUAGES, language, pickLanguage, setLanguage, t } from "./i18n";
import { renderMachine, machineSummary, when } from "./machine";
import { errorText } from "./messages";

interface Session {
  owner: { id: number; email: string };
  csrf_token: string;
}

let session: Session | null = null;
const LANG_KEY = "hw.lang";

function main(): HTMLElement {
  return document.getElementById("main") as HTMLElement;
}

function applyLanguage(lang: string): void {
  setLanguage(lang);
  document.documentElement.lang = lang;
  document.documentElement.dir = isRtl(lang) ? "rtl" : "ltr";
  document.title = t("app_title");
}

function renderHeader(): void {
  const header = document.getElementById("top") as HTMLElement;
  clear(header);
  const selectId = nextId("lang");
  const select = h("select", { id: selectId });
  for (const l of LANGUAGES) {
    const opt = h("option", { value: l.code, lang: l.code }, l.name);
    if (l.code === language()) opt.selected = true;
    select.appendChild(opt);
  }
  select.addEventListener("change", () => {
    localStorage.setItem(LANG_KEY, select.value);
    applyLanguage(select.value);
    renderHeader();
    route();
  });
  const nav = h("nav", { "aria-label": t("nav_label") });
  if (session) {
    const list = h("ul", { class: "nav-list" },
      h("li", {}, h("a", { href: "#/machines" }, t("nav_machines"))),
      h("li", {}, h("a", { href: "#/pair" }, t("nav_pair"))),
    );
    nav.appendChild(list);
  }
  const right = h("div", { class: "header-tools" },
    h("label", { for: selectId, class: "lang-label" }, t("language")),
    select,
  );
  if (session) {
    const out = h("button", { type: "button", class: "link-button" }, t("sign_out"));
    out.addEventListener("click", async () => {
      try {
        await api("POST", "logout");
      } catch {
        /* the cookie goes either way */
      }
      session = null;
      setCsrfToken("");
      renderHeader();
      location.hash = "#/signin";
      route();
    });
    append(right, h("span", { class: "who" }, session.owner.email), out);
  }
  append(header, h("p", { class: "brand" }, t("app_title")), nav, right);
}

async function loadSession(): Promise<void> {
  try {
    session = await api<Session>("GET", "session");
    setCsrfToken(session.csrf_token);
  } catch (e) {
    session = null;
    if (!(e instanceof ApiError && e.status === 401)) throw e;
  }
}

function screen(titleKey: string, ...children: (Node | null)[]): HTMLElement {
  const m = main();
  clear(m);
  const h1 = h("h1", { tabindex: "-1" }, t(titleKey));
  append(m, h1, ...children);
  return h1;
}

function initialPairCode(): string {
  const hashQuery = location.hash.split("?")[1] ?? "";
  const fromHash = new URLSearchParams(hashQuery).get("code");
  const fromQuery = new URLSearchParams(location.search).get("code");
  return fromHash ?? fromQuery ?? "";
}

function renderSignIn(): void {
  let signingUp = false;
  const notice = statusLine("error");
  const email = h("input", { id: "signin-email", type: "email", autocomplete: "username", required: true });
  const password = h("input", { id: "signin-password", type: "password", autocomplete: "current-password", required: true, minlength: 1 });
  const submit = h("button", { type: "submit", class: "primary" }, t("sign_in"));
  const toggle = h("button", { type: "button", class: "link-button" }, t("signup_instead"));
  const hint = h("p", { class: "hint", id: "signin-hint" });
  // POST, so that a submit the script never caught could not put the password in an address.
  const form = h("form", { class: "card narrow", method: "post", "aria-describedby": "signin-hint" },
    h("label", { for: "signin-email" }, t("email")), email,
    h("label", { for: "signin-password" }, t("password")), password,
    hint, notice, h("div", { class: "actions" }, submit, toggle));
  const setMode = () => {
    submit.textContent = signingUp ? t("sign_up") : t("sign_in");
    toggle.textContent = signingUp ? t("signin_instead") : t("signup_instead");
    hint.textContent = signingUp ? t("signup_hint") : "";
    password.autocomplete = signingUp ? "new-password" : "current-password";
    password.minLength = signingUp ? 10 : 1;
  };
  toggle.addEventListener("click", () => {
    signingUp = !signingUp;
    setMode();
    setNotice(notice, "error", "");
  });
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    setNotice(notice, "info", t("working"));
    try {
      const s = await api<Session>("POST", signingUp ? "signup" : "login", { email: email.value.trim(), password: password.value });
      session = s;
      setCsrfToken(s.csrf_token);
      password.value = "";
      renderHeader();
      const target = sessionStorage.getItem("hw.after") ?? "#/machines";
      sessionStorage.removeItem("hw.after");
      location.hash = target;
      route();
    } catch (e) {
      setNotice(notice, "error", errorText(e));
    } finally {
      submit.disabled = false;
    }
  });
  setMode();
  screen("signin_title", h("p", { class: "lead" }, t("signin_lead")), form);
}

function detailRow(label: string, value: string): HTMLElement[] {
  return [h("dt", {}, label), h("dd", {}, value)];
}

function renderPair(code: string): void {
  const notice = statusLine("info");
  const input = h("input", { id: "pair-code", type: "text", autocomplete: "off", autocapitalize: "characters", spellcheck: "false", value: code, "aria-describedby": "pair-hint", dir: "ltr" });
  const lookup = h("button", { type: "submit", class: "primary" }, t("pair_lookup"));
  const result = h("div", { class: "pair-result" });
  const form = h("form", { class: "card narrow" },
    h("label", { for: "pair-code" }, t("pair_code")), input,
    h("p", { class: "hint", id: "pair-hint" }, t("pair_hint")),
    h("div", { class: "actions" }, lookup), notice);
  const show = (pairing: any) => {
    clear(result);
    const locale = language();
    const when = (s: number | null) => (s ? new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(s * 1000)) : "—");
    const dl = h("dl", { class: "facts" },
      ...detailRow(t("pair_name"), String(pairing.name ?? "")),
      ...detailRow(t("pair_platform"), String(pairing.platform ?? "—")),
      ...detailRow(t("pair_version"), String(pairing.agent_version ?? "—")),
      ...detailRow(t("pair_requested"), when(pairing.requested_at)),
      ...detailRow(t("pair_address"), String(pairing.address ?? "—")),
      ...detailRow(t("pair_state"), t("pairing_" + pairing.state)));
    const card = h("section", { class: "card", "aria-labelledby": "pair-found" }, h("h2", { id: "pair-found" }, t("pair_found")), dl);
    if (pairing.state === "pending") {
      const nameInput = h("input", { id: "pair-rename", type: "text", maxlength: 100, value: String(pairing.name ?? "") });
      const approve = h("button", { type: "button", class: "primary" }, t("pair_approve"));
      const deny = h("button", { type: "button", class: "danger" }, t("pair_deny"));
      const decide = async (verb: "approve" | "deny") => {
        approve.disabled = deny.disabled = true;
        try {
          const body = verb === "approve" ? { name: nameInput.value.trim() || undefined } : undefined;
          const reply = await api<any>("POST", `pairings/${encodeURIComponent(pairing.user_code)}/${verb}`, body);
          show(reply.pairing);
          setNotice(notice, "ok", verb === "approve" ? t("pair_approved") : t("pair_denied"));
        } catch (e) {
          setNotice(notice, "error", errorText(e));
          approve.disabled = deny.disabled = false;
        }
      };
      approve.addEventListener("click", () => decide("approve"));
      deny.addEventListener("click", () => decide("deny"));
      append(card, h("p", { class: "hint" }, t("pair_check")),
        h("label", { for: "pair-rename" }, t("pair_rename")), nameInput,
        h("div", { class: "actions" }, approve, deny));
    }
    result.appendChild(card);
  };
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const normal = normalizeUserCode(input.value);
    clear(result);
    if (!normal) {
      setNotice(notice, "error", t("pair_bad_code"));
      return;
    }
    input.value = normal;
    setNotice(notice, "info", t("working"));
    try {
      const reply = await api<any>("GET", `pairings/${encodeURIComponent(normal)}`);
      setNotice(notice, "info", "");
      show(reply.pairing);
    } catch (e) {
      setNotice(notice, "error", e instanceof ApiError && e.status === 404 ? t("pair_not_found") : errorText(e));
    }
  });
  screen("pair_title", h("p", { class: "lead" }, t("pair_lead")), form, result);
  if (normalizeUserCode(code)) form.requestSubmit();
}

async function renderMachines(): Promise<void> {
  const list = h("ul", { class: "machines" });
  const notice = statusLine("info");
  screen("machines_title", notice, list);
  setNotice(notice, "info", t("loading"));
  try {
    const reply = await api<{ devices: Device[] }>("GET", "devices");
    setNotice(notice, "info", reply.devices.length ? "" : t("machines_none"));
    for (const d of reply.devices) list.appendChild(h("li", {}, machineSummary(d, true)));
    await renderAlerts(reply.devices);
  } catch (e) {
    setNotice(notice, "error", errorText(e));
  }
}

interface Alert {
  id: number;
  device_id: number;
  kind: string;
  created_at: number;
}

const ALERT_KINDS = ["policy_loosened", "clock_unverified", "silent", "unlinked", "restore_stale"];

// The owner's alerts under the machines: when (in the machine's own zone), which machine, what.
async function renderAlerts(devices: Device[]): Promise<void> {
  const byId = new Map(devices.map((d) => [d.id, d]));
  const titleId = nextId("alerts");
  const list = h("ul", { class: "alerts" });
  const section = h("section", { class: "alerts-section", "aria-labelledby": titleId },
    h("h2", { id: titleId }, t("alerts_title")), list);
  main().appendChild(section);
  let reply: { alerts: Alert[] };
  try {
    reply = await api<{ alerts: Alert[] }>("GET", "alerts?limit=50");
  } catch (e) {
    list.appendChild(h("li", { class: "hint" }, errorText(e)));
    return;
  }
  if (!reply.alerts.length) list.appendChild(h("li", { class: "hint" }, t("alerts_none")));
  for (const a of reply.alerts) {
    const d = byId.get(a.device_id);
    const what = ALERT_KINDS.includes(a.kind) ? t("alert_" + a.kind) : a.kind;
    list.appendChild(h("li", { class: "alert-" + a.kind },
      h("span", { class: "when" }, d ? when(d, a.created_at) : String(a.created_at)), " ",
      h("strong", {}, d ? d.name || t("unnamed") : "#" + a.device_id), " ",
      h("span", {}, what)));
  }
}

let routing = 0;
export async function route(): Promise<void> {
  const my = ++routing;
  const hash = location.hash.replace(/^#/, "");
  const [path] = hash.split("?");
  const parts = path.split("/").filter(Boolean);
  const onPairPath = /\/pair$/.test(location.pathname);
  if (!session) {
    if (parts[0] !== "signin") sessionStorage.setItem("hw.after", onPairPath && !hash ? "#/pair?code=" + encodeURIComponent(initialPairCode()) : hash ? "#" + hash : "#/machines");
    renderSignIn();
    return;
  }
  if (parts[0] === "pair" || (parts.length === 0 && onPairPath)) return renderPair(initialPairCode());
  if (parts[0] === "machines" && parts[1]) {
    const id = Number(parts[1]);
    if (Number.isSafeInteger(id)) return renderMachine(main(), id, parts[2] ?? "overview", () => my === routing);
  }
  if (parts[0] !== "machines" || parts.length > 1) {
    history.replaceState(null, "", basePath(location.pathname) + "#/machines");
  }
  return renderMachines();
}

async function boot(): Promise<void> {
  const stored = localStorage.getItem(LANG_KEY);
  applyLanguage(pickLanguage(navigator.languages ?? [navigator.language], stored));
  whenSignedOut(() => {
    if (session) {
      session = null;
      renderHeader();
      route();
    }
  });
  try {
    await loadSession();
  } catch (e) {
    renderHeader();
    screen("app_title", h("p", { class: "notice notice-error", role: "alert" }, errorText(e)));
    return;
  }
  renderHeader();
  window.addEventListener("hashchange", () => route());
  await route();
}

boot();
