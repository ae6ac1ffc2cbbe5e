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

export interface GraphLayout {
  x: Float32Array;
  y: Float32Array;
  width: number;
  height: number;
  nodeAt(x: number, y: number, slack: number): number | null;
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

  const bandX: number[] = [];
  let left = 0;
  const order = new Float64Array(n);
  for (const band of bands) {
    if (band === bands[0]) {
      band.sort((a, b) => g.prefix[a] - g.prefix[b] || a - b);
    } else {
      for (const i of band) {
        let sum = 0;
        const from = g.dep_indptr[i], to = g.dep_indptr[i + 1];
        for (let k = from; k < to; k++) sum += order[g.dep_indices[k]];
        order[i] = to > from ? sum / (to - from) : 0;
      }
      band.sort((a, b) => order[a] - order[b] || g.prefix[a] - g.prefix[b] || a - b);
    }
    const columns = Math.ceil(band.length / rows);
    // A short band is centred on the tallest one.
    const top = band.length < rows ? ((rows - band.length) * CELL) / 2 : 0;
    band.forEach((i, k) => {
      x[i] = left + Math.floor(k / rows) * CELL;
      y[i] = top + (k % rows) * CELL;
      order[i] = y[i] + Math.floor(k / rows) * 1e-3;
    });
    bandX.push(left);
    left += columns * CELL + BAND_GAP;
  }
  const width = Math.max(CELL, left - BAND_GAP);
  const height = rows * CELL;

  const nodeAt = (px: number, py: number, slack: number): number | null => {
    // The band left of the point, then the cell within it.
    let lo = 0, hi = bandX.length - 1, b = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (bandX[mid] <= px + slack) {
        b = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    if (b < 0) return null;
    const band = bands[b];
    const top = band.length < rows ? ((rows - band.length) * CELL) / 2 : 0;
    const col = Math.floor((px - bandX[b] + (CELL - NODE) / 2) / CELL);
    const row = Math.floor((py - top + (CELL - NODE) / 2) / CELL);
    if (col < 0 || row < 0 || row >= rows) return null;
    const k = col * rows + row;
    if (k >= band.length) return null;
    const i = band[k];
    if (px < x[i] - slack || px > x[i] + NODE + slack || py < y[i] - slack || py > y[i] + NODE + slack) return null;
    return i;
  };
  return { x, y, width, height, nodeAt };
}
