// The span lanes of the task stream: spans kept sorted as they arrive, so
// that a frame looks up its window instead of sorting every span it holds,
// and packed into sub-rows by their extent on screen.

import { seconds } from "../format";

export const MAX_SUBROWS = 8;

export interface Span {
  start: number;
  stop: number;
  name: string;
  detail: () => string; // made only when pointed at
  open?: boolean;
  colour?: string; // taken once, when first drawn
}

export function spanOf(name: string, start: number, stop: number, extra: () => string = () => ""): Span {
  return { start, stop, name, detail: () => `${name} · ${seconds((stop - start) / 1e9)}${extra()}` };
}

// The order the lanes are packed in: by start, the longer first.
export const spanOrder = (a: Span, b: Span) => a.start - b.start || b.stop - a.stop;

// Spans of one source in `spanOrder`, taken in as the source grows at its
// end; made anew when it dropped its oldest rows (in steps of thousands).
export class SortedSpans<T extends object> {
  private spans: Span[] = [];
  private first: T | undefined; // the source's first and last rows when last taken in
  private last: T | undefined;
  private longest = 0;

  constructor(private readonly make: (row: T) => Span) {}

  update(items: readonly T[]) {
    let from = 0;
    if (items.length && items[0] === this.first && this.last !== undefined) {
      const at = items.lastIndexOf(this.last);
      if (at >= 0) from = at + 1;
    }
    if (!from) {
      this.spans = [];
      this.longest = 0;
    }
    this.first = items[0];
    this.last = items[items.length - 1];
    if (from >= items.length) return;
    const added = items.slice(from).map(this.make).sort(spanOrder);
    for (const s of added) this.longest = Math.max(this.longest, s.stop - s.start);
    const spans = this.spans;
    if (!spans.length || spanOrder(spans[spans.length - 1], added[0]) <= 0) {
      for (const s of added) spans.push(s);
      return;
    }
    // Rows that started before the newest kept: merged in.
    const merged: Span[] = new Array(spans.length + added.length);
    for (let i = 0, j = 0, k = 0; k < merged.length; k++) {
      merged[k] = j >= added.length || (i < spans.length && spanOrder(spans[i], added[j]) <= 0) ? spans[i++] : added[j++];
    }
    this.spans = merged;
  }

  // The spans that reach into [from, to], in order, onto `out`.
  window(from: number, to: number, out: Span[] = []): Span[] {
    const spans = this.spans;
    const reach = from - this.longest;
    let lo = 0, hi = spans.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (spans[mid].start < reach) lo = mid + 1;
      else hi = mid;
    }
    for (let i = lo; i < spans.length && spans[i].start <= to; i++) if (spans[i].stop >= from) out.push(spans[i]);
    return out;
  }
}

// Spans (in `spanOrder`) nest and overlap: packed greedily into sub-rows by
// their extent on screen, so that none covers another; what finds no room
// is counted. Spans too short to see share a row of ticks of their own,
// above.
export function pack(spans: readonly Span[], xOf: (t: number) => number): { rows: Span[][]; hidden: number; short: Span[] } {
  const rows: Span[][] = [];
  const ends: number[] = [];
  const short: Span[] = [];
  let hidden = 0;
  for (const s of spans) {
    const x0 = xOf(s.start);
    if (xOf(s.stop) - x0 < 2 && !s.open) {
      short.push(s);
      continue;
    }
    let r = ends.findIndex((end) => end <= x0);
    if (r < 0) {
      if (rows.length >= MAX_SUBROWS) {
        hidden++;
        continue;
      }
      r = rows.length;
      rows.push([]);
    }
    rows[r].push(s);
    ends[r] = Math.max(x0 + 1, xOf(s.stop));
  }
  if (short.length) rows.unshift(short);
  return { rows: rows.length ? rows : [[]], hidden, short };
}
