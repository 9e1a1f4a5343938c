// Building the page's elements. Every text goes in as a text node, never as markup: names,
// paths, domains and event details come from machines, and a machine is not trusted to write HTML.

export type Child = Node | string | number | null | undefined | false;
export type Attrs = Record<string, string | number | boolean | null | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    // Inline style and handlers would be refused by the page's Content-Security-Policy anyway;
    // refusing them here keeps them from creeping in.
    if (name === "style" || name.startsWith("on")) throw new Error(`attribute ${name} is not allowed`);
    if (value === null || value === undefined || value === false) continue;
    el.setAttribute(name, value === true ? "" : String(value));
  }
  append(el, ...children);
  return el;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    parent.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

let uid = 0;
export function nextId(prefix: string): string {
  uid += 1;
  return `${prefix}-${uid}`;
}

// A message region that screen readers announce when its text changes.
export function statusLine(kind: "info" | "error" | "ok" = "info"): HTMLParagraphElement {
  return h("p", { class: `notice notice-${kind}`, role: kind === "error" ? "alert" : "status", "aria-live": "polite" });
}

export function setNotice(el: HTMLElement, kind: "info" | "error" | "ok" | "warn", text: string): void {
  el.className = text ? `notice notice-${kind}` : "notice";
  el.textContent = text;
}
