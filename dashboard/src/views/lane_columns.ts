// One thread lane of the task stream as pixel columns, kept from frame to
// frame: bars narrower than a column add their busy time to it, wider ones
// are kept as they are. The columns sit on a grid of absolute time, so a
// frame that follows the present recomputes only the columns that scrolled
// into view and those that new executions reached, not every bar in the
// window (hundreds of thousands under a heavy load).

import type { Bars } from "../stream_store";

export interface WideBar {
  start: number;
  stop: number;
  busy: number;
  colour: number;
  whole: boolean; // a single execution, not a folded bar
}

export class LaneColumns {
  nsPerCol = 0;
  first = 0; // the absolute number (time / nsPerCol) of column 0
  size = 0;
  busy: (Float32Array | undefined)[] = []; // per colour: busy ns per column
  tasks = new Float64Array(0); // executions starting in each column
  phases = new Float64Array(0); // bars of any kind starting in each column
  wide: WideBar[] = [];
  refilled = 0; // columns computed anew by the last update

  // Brings the columns to [from, from + size columns) at `nsPerCol`.
  update(bars: Bars, compute: boolean[], nsPerCol: number, size: number, from: number) {
    const first = Math.floor(from / nsPerCol);
    const changed = bars.takeChanged();
    this.refilled = 0;
    if (nsPerCol !== this.nsPerCol || size !== this.size || Math.abs(first - this.first) >= size) {
      this.nsPerCol = nsPerCol;
      this.size = size;
      this.first = first;
      this.busy = [];
      this.tasks = new Float64Array(size);
      this.phases = new Float64Array(size);
      this.wide = [];
      this.fill(bars, compute, first, first + size - 1);
      return;
    }
    const last = first + size - 1;
    if (first !== this.first) {
      const d = first - this.first;
      for (const a of [...this.busy, this.tasks, this.phases]) {
        if (!a) continue;
        if (d > 0) a.copyWithin(0, d);
        else a.copyWithin(-d, 0, size + d);
      }
      const old = this.first;
      this.first = first;
      if (d > 0) this.fill(bars, compute, old + size, last);
      else this.fill(bars, compute, first, old - 1);
      const gone = first * nsPerCol;
      if (d > 0) this.wide = this.wide.filter((w) => w.stop >= gone);
    }
    if (changed < Infinity) {
      const from = Math.max(first, Math.floor(changed / nsPerCol));
      if (from <= last) this.fill(bars, compute, from, last);
    }
  }

  // Columns [a, b] (absolute) anew from the bars.
  private fill(bars: Bars, compute: boolean[], a: number, b: number) {
    const ns = this.nsPerCol, first = this.first;
    const ia = a - first, ib = b - first;
    this.refilled += b - a + 1;
    for (const arr of [...this.busy, this.tasks, this.phases]) arr?.fill(0, ia, ib + 1);
    const t0 = a * ns, t1 = (b + 1) * ns;
    this.wide = this.wide.filter((w) => w.stop < t0 || w.start >= t1);
    const { start, stop, busy: busyOf, colour: colourOf, count: countOf, row: rowOf } = bars;
    for (let i = bars.firstReaching(t0); i < bars.n && start[i] < t1; i++) {
      const s0 = start[i], s1 = stop[i];
      if (s1 < t0) continue;
      const colour = colourOf[i];
      // Counted in the column it starts in, or the first one shown.
      const at = Math.max(first, Math.floor(s0 / ns));
      if (at >= a && at <= b) {
        this.phases[at - first] += countOf[i];
        if (compute[colour]) this.tasks[at - first] += countOf[i];
      }
      const x0 = s0 / ns, x1 = s1 / ns;
      if (x1 - x0 >= 1.5) {
        this.wide.push({ start: s0, stop: s1, busy: busyOf[i], colour, whole: rowOf[i] >= 0 });
        continue;
      }
      let col = this.busy[colour];
      if (!col) col = this.busy[colour] = new Float32Array(this.size);
      const busy = busyOf[i];
      const c0 = Math.floor(x0), c1 = Math.floor(x1);
      if (c0 === c1 || x1 <= x0) {
        if (c0 >= a && c0 <= b) col[c0 - first] += busy;
      } else {
        const split = (c1 - x0) / (x1 - x0);
        if (c0 >= a && c0 <= b) col[c0 - first] += busy * split;
        if (c1 >= a && c1 <= b) col[c1 - first] += busy * (1 - split);
      }
    }
  }
}
