// The task stream's history, kept from the moment the page opened: one lane
// per worker thread of sorted, columnar bars. The newest executions are kept
// whole; older ones are folded into one bar per lane, colour and tenth of a
// second that remembers how many phases it holds and how busy the lane was,
// so that a long window shows its whole length in bounded memory.

import { keyPrefix, nameColour } from "./names";
import type { TaskStreamRow } from "./types";

export const ACTION_COLOURS: Record<string, string> = {
  transfer: "#d0402f",
  disk: "#e0a526",
  deserialize: "#8d877d",
  erred: "#a11",
};

const FOLD_NS = 100e6; // width of a folded bar's bucket
const KEEP_NS = 1800e9; // folded history older than this is dropped
const MAX_MARKS = 20_000;
const MAX_FAILED = 10_000;

// Growable columns of one lane's bars, sorted by start.
export class Bars {
  start: Float64Array;
  stop: Float64Array;
  busy: Float64Array; // ns of work inside the bar
  count: Uint32Array; // phases the bar stands for
  colour: Uint16Array; // into `StreamStore.colours`
  row: Int32Array; // the execution's number, -1 once folded
  n = 0;
  longest = 0; // the longest bar, to find every bar that reaches a time
  private changedFrom = Infinity; // the earliest start of a bar added since last asked

  constructor(size = 64) {
    this.start = new Float64Array(size);
    this.stop = new Float64Array(size);
    this.busy = new Float64Array(size);
    this.count = new Uint32Array(size);
    this.colour = new Uint16Array(size);
    this.row = new Int32Array(size);
  }

  // Appends bars [from, to) of `b`, which start no earlier than these.
  append(b: Bars, from: number, to: number) {
    const k = to - from;
    if (k <= 0) return;
    while (this.n + k > this.start.length) this.grow();
    this.start.set(b.start.subarray(from, to), this.n);
    this.stop.set(b.stop.subarray(from, to), this.n);
    this.busy.set(b.busy.subarray(from, to), this.n);
    this.count.set(b.count.subarray(from, to), this.n);
    this.colour.set(b.colour.subarray(from, to), this.n);
    this.row.set(b.row.subarray(from, to), this.n);
    this.n += k;
  }

  private grow() {
    const size = this.start.length * 2;
    const copy = <T extends Float64Array | Uint32Array | Uint16Array | Int32Array>(a: T): T => {
      const b = new (a.constructor as new (n: number) => T)(size);
      b.set(a);
      return b;
    };
    this.start = copy(this.start);
    this.stop = copy(this.stop);
    this.busy = copy(this.busy);
    this.count = copy(this.count);
    this.colour = copy(this.colour);
    this.row = copy(this.row);
  }

  // Phases of one thread come in order, so the place is near the end.
  insert(start: number, stop: number, busy: number, count: number, colour: number, row: number) {
    if (this.n === this.start.length) this.grow();
    let i = this.n;
    while (i > 0 && this.start[i - 1] > start) i--;
    if (i < this.n) {
      this.start.copyWithin(i + 1, i, this.n);
      this.stop.copyWithin(i + 1, i, this.n);
      this.busy.copyWithin(i + 1, i, this.n);
      this.count.copyWithin(i + 1, i, this.n);
      this.colour.copyWithin(i + 1, i, this.n);
      this.row.copyWithin(i + 1, i, this.n);
    }
    this.start[i] = start;
    this.stop[i] = stop;
    this.busy[i] = busy;
    this.count[i] = count;
    this.colour[i] = colour;
    this.row[i] = row;
    this.n++;
    if (start < this.changedFrom) this.changedFrom = start;
    if (stop - start > this.longest) this.longest = stop - start;
  }

  // Copies bar `from` to place `to`.
  move(from: number, to: number) {
    if (from === to) return;
    this.start[to] = this.start[from];
    this.stop[to] = this.stop[from];
    this.busy[to] = this.busy[from];
    this.count[to] = this.count[from];
    this.colour[to] = this.colour[from];
    this.row[to] = this.row[from];
  }

  // Removes bars [from, to), moving the rest down.
  cut(from: number, to: number) {
    if (to <= from) return;
    for (const a of [this.start, this.stop, this.busy, this.count, this.colour, this.row]) a.copyWithin(from, to, this.n);
    this.n -= to - from;
  }

  // The earliest start of the bars added since the last call.
  takeChanged(): number {
    const t = this.changedFrom;
    this.changedFrom = Infinity;
    return t;
  }

  // The first bar that may reach `t`.
  firstReaching(t: number): number {
    const from = t - this.longest;
    let lo = 0, hi = this.n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.start[mid] < from) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

}

export interface Lane {
  worker: string;
  thread: number; // numbered per worker from 1, in the order threads first show
  name: string;
  bars: Bars;
  whole: number; // bars before this one are folded
}

// A failed execution the scheduler saw without its thread: marked on its
// worker, not on a lane of its own.
export interface ErredMark {
  t: number;
  worker: string;
  row: number;
}

export class StreamStore {
  lanes = new Map<string, Lane>();
  colours: string[] = [];
  colourNames: string[] = []; // what each colour stands for
  compute: boolean[] = []; // whether the colour's bars are executions (else their transfers, disk reads, ...)
  erred: ErredMark[] = [];
  // Where each recent failure ran, by key: the scheduler's log may have
  // dropped it by the time a list asks.
  failedOn = new Map<string, string>();
  // The newest executions whole, by number, for tooltips.
  private rows: (TaskStreamRow | undefined)[] = [];
  private firstRow = 0; // number of rows[0]
  private colourIndex = new Map<string, number>();
  private threadNumbers = new Map<string, Map<number, number>>();
  held = 0; // executions on the lanes, whole or folded
  folded = 0;
  oldest = Infinity;
  newest = 0;
  changed = 0; // bumped on every change, for views that cache

  constructor(private keepWhole = 60_000) {}

  setKeepWhole(n: number) {
    this.keepWhole = Math.max(1, n);
  }

  isCompute(colour: number): boolean {
    return this.compute[colour];
  }

  row(n: number): TaskStreamRow | undefined {
    return this.rows[n - this.firstRow];
  }

  // A colour per action, and per prefix for the executions themselves.
  private colour(action: string, prefix: string): number {
    const compute = action === "compute" || action === "erred";
    const id = action === "compute" ? "prefix " + prefix : action;
    let c = this.colourIndex.get(id);
    if (c === undefined) {
      c = this.colours.length;
      this.colours.push(action === "compute" ? nameColour(prefix) : ACTION_COLOURS[action] ?? nameColour(action, "action"));
      this.colourNames.push(action === "compute" ? prefix : action);
      this.compute.push(compute);
      this.colourIndex.set(id, c);
    }
    return c;
  }

  private lane(worker: string, threadId: number): Lane {
    const id = worker + "\u0000" + threadId;
    let lane = this.lanes.get(id);
    if (!lane) {
      let numbers = this.threadNumbers.get(worker);
      if (!numbers) this.threadNumbers.set(worker, (numbers = new Map()));
      const thread = numbers.size + 1;
      numbers.set(threadId, thread);
      lane = { worker, thread, name: `${worker} · thread ${thread}`, bars: new Bars(), whole: 0 };
      this.lanes.set(id, lane);
    }
    return lane;
  }

  push(rows: TaskStreamRow[]) {
    if (!rows.length) return;
    for (const r of rows) {
      const n = this.firstRow + this.rows.length;
      this.rows.push(r);
      if (r.erred) {
        this.failedOn.delete(r.key);
        this.failedOn.set(r.key, r.worker);
        if (this.failedOn.size > MAX_FAILED) this.failedOn.delete(this.failedOn.keys().next().value!);
      }
      const phases = r.startstops.filter((s) => s.action !== "erred");
      if (r.erred && !phases.length) {
        // The scheduler knows no thread for it: a mark on its worker.
        const t = r.startstops.length ? r.startstops[0].stop_ns : this.newest;
        this.erred.push({ t, worker: r.worker, row: n });
        this.newest = Math.max(this.newest, t);
        continue;
      }
      const lane = this.lane(r.worker, r.thread_id);
      const prefix = keyPrefix(r.key);
      for (const s of phases) {
        const colour = this.colour(r.erred && s.action === "compute" ? "erred" : s.action, prefix);
        const stop = Math.max(s.start_ns, s.stop_ns);
        lane.bars.insert(s.start_ns, stop, stop - s.start_ns, 1, colour, n);
        if (s.start_ns < this.oldest) this.oldest = s.start_ns;
        if (stop > this.newest) this.newest = stop;
      }
      this.held++;
    }
    if (this.rows.length > this.keepWhole * 1.25) this.fold(this.rows.length - this.keepWhole);
    this.changed++;
  }

  // Folds the bars of the oldest `k` executions: every bar that starts
  // before the first execution kept whole.
  private fold(k: number) {
    let openAt = new Int32Array(0); // colour -> its open folded bar
    let openStamp = new Float64Array(0); // colour -> the bucket of that bar
    let cutoff = Infinity;
    for (let i = k; i < this.rows.length && cutoff === Infinity; i++) {
      for (const s of this.rows[i]!.startstops) cutoff = Math.min(cutoff, s.start_ns);
    }
    const dropBefore = this.newest - KEEP_NS;
    for (const lane of this.lanes.values()) {
      const b = lane.bars;
      // Bars before `lane.whole` are folded already and stay as they are.
      let end = lane.whole;
      while (end < b.n && b.start[end] < cutoff) end++;
      let drop = 0;
      while (drop < lane.whole && b.start[drop] < dropBefore) {
        if (this.isCompute(b.colour[drop])) this.held -= b.count[drop];
        drop++;
      }
      if (end === lane.whole && !drop) continue;
      // Folded in place: each folded bar starts where the first bar it holds
      // did, so the bars stay sorted and the writes never pass the reads.
      let w = lane.whole;
      if (openAt.length < this.colours.length) {
        openAt = new Int32Array(this.colours.length * 2);
        openStamp = new Float64Array(this.colours.length * 2).fill(-1);
      }
      for (let i = lane.whole; i < end; i++) {
        const c = b.colour[i];
        if (b.row[i] < 0 || b.stop[i] - b.start[i] >= FOLD_NS) {
          b.move(i, w++);
          b.row[w - 1] = -1;
          continue;
        }
        const at = Math.floor(b.start[i] / FOLD_NS);
        if (openStamp[c] !== at || openAt[c] < lane.whole) {
          openStamp[c] = at;
          openAt[c] = w;
          b.move(i, w++);
          b.count[w - 1] = 1;
          b.row[w - 1] = -1;
        } else {
          const j = openAt[c];
          b.stop[j] = Math.max(b.stop[j], b.stop[i]);
          b.busy[j] += b.busy[i];
          b.count[j]++;
          if (b.stop[j] - b.start[j] > b.longest) b.longest = b.stop[j] - b.start[j];
        }
      }
      openStamp.fill(-1);
      b.cut(w, end); // the folded part ends at w, the whole bars follow
      b.cut(0, drop);
      lane.whole = w - drop;
    }
    for (let i = 0; i < k; i++) {
      const r = this.rows[i]!;
      if (r.startstops.some((s) => s.action !== "erred")) this.folded++;
    }
    this.rows.splice(0, k);
    this.firstRow += k;
    this.erred = this.erred.filter((m) => m.t >= dropBefore).slice(-MAX_MARKS);
    if (dropBefore > this.oldest) this.oldest = dropBefore;
  }
}
