// Long lists, bounded: a table that shows one page of its rows and touches
// the page only when what it shows has changed, and a list of elements kept
// by key that rebuilds only the items whose content changed.

import { type Child, h, replace } from "./dom";
import { count } from "./format";

export interface Column<T> {
  title: string;
  cell: (row: T) => Child | Child[];
  numeric?: boolean;
}

export class PagedTable<T> {
  readonly el: HTMLElement;
  private readonly body: HTMLElement;
  private readonly pager: HTMLElement;
  private rows: T[] = [];
  private total = 0;
  private page = 0;
  private shown = "";

  // `signature` gives a text that changes whenever the row's cells would.
  constructor(
    private readonly columns: Column<T>[],
    private readonly signature: (row: T) => string,
    private readonly pageSize = 25,
    private readonly empty = "None.",
  ) {
    this.body = h("tbody");
    this.pager = h("div", { class: "pager muted" });
    const head = h("thead", null, h("tr", null, columns.map((c) => h("th", { class: c.numeric ? "num" : undefined }, c.title))));
    this.el = h("div", { class: "paged" }, h("table", null, head, this.body), this.pager);
  }

  // `total`: how many rows there are in all, when `rows` holds only the
  // first of them.
  update(rows: T[], total = rows.length) {
    this.rows = rows;
    this.total = Math.max(total, rows.length);
    this.render();
  }

  private render() {
    const pages = Math.max(1, Math.ceil(this.rows.length / this.pageSize));
    this.page = Math.min(this.page, pages - 1);
    const first = this.page * this.pageSize;
    const slice = this.rows.slice(first, first + this.pageSize);
    const signature = `${first} ${this.rows.length} ${this.total}\n` + slice.map(this.signature).join("\n");
    if (signature === this.shown) return;
    this.shown = signature;
    this.el.classList.toggle("empty", !this.rows.length);
    replace(
      this.body,
      slice.map((r) => h("tr", null, this.columns.map((c) => h("td", { class: c.numeric ? "num" : undefined }, c.cell(r))))),
    );
    if (!this.rows.length) {
      replace(this.pager, this.empty);
      return;
    }
    const go = (page: number) => () => {
      this.page = page;
      this.render();
    };
    replace(
      this.pager,
      pages > 1 ? h("button", { onclick: go(this.page - 1), disabled: this.page === 0 }, "‹ previous") : null,
      ` rows ${count(first + 1)}–${count(first + slice.length)} of ${count(this.rows.length)}`,
      this.total > this.rows.length ? ` (${count(this.total)} in all, the first ${count(this.rows.length)} listed)` : "",
      " ",
      pages > 1 ? h("button", { onclick: go(this.page + 1), disabled: this.page >= pages - 1 }, "next ›") : null,
    );
  }
}

// Children of `container` for `items`, by key: an item whose signature is
// unchanged keeps its element; the container is touched only when an element
// or the order changed.
export class KeyedList<T> {
  private kept = new Map<string, { signature: string; el: HTMLElement }>();

  constructor(
    private readonly container: HTMLElement,
    private readonly key: (item: T) => string,
    private readonly signature: (item: T) => string,
    private readonly render: (item: T) => HTMLElement,
  ) {}

  update(items: T[]) {
    const next = new Map<string, { signature: string; el: HTMLElement }>();
    const els: HTMLElement[] = [];
    for (const item of items) {
      const k = this.key(item);
      const signature = this.signature(item);
      const old = this.kept.get(k);
      const entry = old && old.signature === signature ? old : { signature, el: this.render(item) };
      next.set(k, entry);
      els.push(entry.el);
    }
    this.kept = next;
    const current = this.container.children;
    if (current.length === els.length && els.every((el, i) => current[i] === el)) return;
    this.container.replaceChildren(...els);
  }
}
