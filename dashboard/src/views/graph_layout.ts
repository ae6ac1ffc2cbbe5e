// Where each task of the graph report stands: one band of columns per
// dependency depth, left to right; a band wraps into several columns when
// its depth holds many tasks, so that a wide map stays a block instead of a
// line tens of thousands of tasks long. Within a band, tasks follow the
// mean position of their dependencies, which keeps edges short.

export const NODE = 7; // side of a task's square
const CELL = 10; // distance between neighbouring tasks
const BAND_GAP = 60; // between the bands of two depths

export interface GraphInput {
  keys: string[];
  prefix: number[];
  dep_indptr: number[];
  dep_indices: number[];
}

// Plain arrays only, so that a layout made in a worker travels by transfer.
export interface GraphLayout {
  x: Float32Array;
  y: Float32Array;
  width: number;
  height: number;
  rows: number; // tasks per column
  bandX: Float64Array; // left edge of each depth's band
  bandStart: Int32Array; // where each band's tasks begin in `members`, and one past the last
  members: Int32Array; // tasks band by band, column by column
}

// Depth of every task: 0 without dependencies, else one more than its
// deepest dependency. Kahn's order, so report order does not matter; tasks
// on a cycle (which a scheduler never holds) stay at depth 0.
function depths(g: GraphInput): Int32Array {
  const n = g.keys.length;
  const depth = new Int32Array(n);
  const pending = new Int32Array(n);
  const outCount = new Int32Array(n + 1);
  for (let i = 0; i < n; i++) {
    pending[i] = g.dep_indptr[i + 1] - g.dep_indptr[i];
    for (let k = g.dep_indptr[i]; k < g.dep_indptr[i + 1]; k++) outCount[g.dep_indices[k] + 1]++;
  }
  for (let i = 0; i < n; i++) outCount[i + 1] += outCount[i];
  const dependents = new Int32Array(g.dep_indices.length);
  const fill = outCount.slice(0, n);
  for (let i = 0; i < n; i++) {
    for (let k = g.dep_indptr[i]; k < g.dep_indptr[i + 1]; k++) dependents[fill[g.dep_indices[k]]++] = i;
  }
  const queue = new Int32Array(n);
  let head = 0, tail = 0;
  for (let i = 0; i < n; i++) if (pending[i] === 0) queue[tail++] = i;
  while (head < tail) {
    const i = queue[head++];
    for (let k = outCount[i]; k < outCount[i + 1]; k++) {
      const d = dependents[k];
      if (depth[i] + 1 > depth[d]) depth[d] = depth[i] + 1;
      if (--pending[d] === 0) queue[tail++] = d;
    }
  }
  return depth;
}

export function layoutGraph(g: GraphInput): GraphLayout {
  const n = g.keys.length;
  const x = new Float32Array(n);
  const y = new Float32Array(n);
  const depth = depths(g);
  let deepest = 0;
  for (let i = 0; i < n; i++) if (depth[i] > deepest) deepest = depth[i];
  const bands: number[][] = Array.from({ length: n ? deepest + 1 : 0 }, () => []);
  for (let i = 0; i < n; i++) bands[depth[i]].push(i);
  const widest = bands.reduce((m, b) => Math.max(m, b.length), 0);
  // Rows per column: about a square picture for big graphs.
  const rows = Math.max(1, Math.min(widest, Math.max(40, Math.ceil(Math.sqrt(n) * 1.5))));

  const bandX = new Float64Array(bands.length);
  const bandStart = new Int32Array(bands.length + 1);
  const members = new Int32Array(n);
  let left = 0;
  let at = 0;
  const order = new Float64Array(n);
  bands.forEach((band, b) => {
    if (b === 0) {
      band.sort((p, q) => g.prefix[p] - g.prefix[q] || p - q);
    } else {
      for (const i of band) {
        let sum = 0;
        const from = g.dep_indptr[i], to = g.dep_indptr[i + 1];
        for (let k = from; k < to; k++) sum += order[g.dep_indices[k]];
        order[i] = to > from ? sum / (to - from) : 0;
      }
      band.sort((p, q) => order[p] - order[q] || g.prefix[p] - g.prefix[q] || p - q);
    }
    const columns = Math.ceil(band.length / rows);
    const top = bandTop(band.length, rows);
    band.forEach((i, k) => {
      x[i] = left + Math.floor(k / rows) * CELL;
      y[i] = top + (k % rows) * CELL;
      order[i] = y[i] + Math.floor(k / rows) * 1e-3;
      members[at + k] = i;
    });
    bandX[b] = left;
    bandStart[b] = at;
    at += band.length;
    left += columns * CELL + BAND_GAP;
  });
  bandStart[bands.length] = at;
  return { x, y, width: Math.max(CELL, left - BAND_GAP), height: rows * CELL, rows, bandX, bandStart, members };
}

// A short band is centred on the tallest one.
function bandTop(size: number, rows: number): number {
  return size < rows ? ((rows - size) * CELL) / 2 : 0;
}

// The last band whose left edge is at most `px`, or -1.
function bandLeftOf(l: GraphLayout, px: number): number {
  let lo = 0, hi = l.bandX.length - 1, b = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (l.bandX[mid] <= px) {
      b = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return b;
}

export function nodeAt(l: GraphLayout, px: number, py: number, slack: number): number | null {
  const b = bandLeftOf(l, px + slack);
  if (b < 0) return null;
  const size = l.bandStart[b + 1] - l.bandStart[b];
  const top = bandTop(size, l.rows);
  const col = Math.floor((px - l.bandX[b] + (CELL - NODE) / 2) / CELL);
  const row = Math.floor((py - top + (CELL - NODE) / 2) / CELL);
  if (col < 0 || row < 0 || row >= l.rows) return null;
  const k = col * l.rows + row;
  if (k >= size) return null;
  const i = l.members[l.bandStart[b] + k];
  if (px < l.x[i] - slack || px > l.x[i] + NODE + slack || py < l.y[i] - slack || py > l.y[i] + NODE + slack) return null;
  return i;
}

// Calls `visit` for every task whose square meets the rectangle, touching
// only the bands, columns and rows inside it.
export function forEachNodeIn(l: GraphLayout, x0: number, y0: number, x1: number, y1: number, visit: (i: number) => void) {
  for (let b = Math.max(0, bandLeftOf(l, x0)); b < l.bandX.length && l.bandX[b] <= x1; b++) {
    const size = l.bandStart[b + 1] - l.bandStart[b];
    const top = bandTop(size, l.rows);
    const columns = Math.ceil(size / l.rows);
    const c0 = Math.max(0, Math.floor((x0 - l.bandX[b] - NODE) / CELL));
    const c1 = Math.min(columns - 1, Math.floor((x1 - l.bandX[b]) / CELL));
    const r0 = Math.max(0, Math.floor((y0 - top - NODE) / CELL));
    const r1 = Math.min(l.rows - 1, Math.floor((y1 - top) / CELL));
    for (let c = c0; c <= c1; c++) {
      for (let r = r0; r <= r1; r++) {
        const k = c * l.rows + r;
        if (k >= size) break;
        visit(l.members[l.bandStart[b] + k]);
      }
    }
  }
}
