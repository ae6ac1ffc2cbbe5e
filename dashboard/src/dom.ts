// A small element builder. Texts always go in as text nodes, never as
// markup: task keys, log messages and tracebacks come from user programs.

export type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | ((e: Event) => void) | undefined>;

export function h(tag: string, attrs: Attrs | null = null, ...children: (Child | Child[])[]): HTMLElement {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) {
      if (value === undefined || value === false) continue;
      if (typeof value === "function") el.addEventListener(name.replace(/^on/, ""), value);
      else if (value === true) el.setAttribute(name, "");
      else el.setAttribute(name, String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el: HTMLElement, children: (Child | Child[])[]) {
  for (const child of children) {
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else if (child !== null && child !== undefined && child !== false) el.appendChild(document.createTextNode(String(child)));
  }
}

export function replace(el: HTMLElement, ...children: (Child | Child[])[]) {
  el.replaceChildren();
  append(el, children);
}

export function table(headers: string[], rows: (Child | Child[])[][], numeric: boolean[] = []): HTMLElement {
  return h("div", { class: "table-scroll" }, h(
    "table",
    null,
    h("thead", null, h("tr", null, headers.map((t, i) => h("th", { class: numeric[i] ? "num" : undefined }, t)))),
    h(
      "tbody",
      null,
      rows.map((r) => h("tr", null, r.map((c, i) => h("td", { class: numeric[i] ? "num" : undefined }, c)))),
    ),
  ));
}

// A link to a view of the dashboard itself.
export function link(hash: string, text: string): HTMLElement {
  return h("a", { href: "#" + hash }, text);
}

export function bar(fraction: number, cls = ""): HTMLElement {
  const f = Number.isFinite(fraction) ? Math.max(0, Math.min(1, fraction)) : 0;
  return h("div", { class: "bar " + cls }, h("div", { class: "fill", style: `width:${(f * 100).toFixed(1)}%` }));
}

export function card(label: string, value: string): HTMLElement {
  return h("div", { class: "card" }, h("div", { class: "muted" }, label), h("div", { class: "big" }, value));
}

// The task states as the stacked bars colour them, in the bars' order.
export const STATE_SEGMENTS: [string, string][] = [
  ["released", "released"],
  ["memory", "in memory"],
  ["processing", "processing"],
  ["queued", "queued or no worker"],
  ["waiting", "waiting"],
  ["erred", "erred"],
];

export function stateLegend(): HTMLElement {
  return h(
    "div",
    { class: "legend state-legend" },
    STATE_SEGMENTS.map(([cls, label]) => h("span", { class: "key" }, h("i", { class: "seg " + cls }), label)),
  );
}
