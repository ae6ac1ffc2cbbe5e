// Worker activity per half-second bucket. The scheduler hands over what it
// has added up since the previous update, so one bucket arrives in several
// rows with the same start (and a long task adds to old buckets when it
// ends): the rows of one bucket are added together here.

import type { WorkerActivityRow } from "./types";

export const BUCKET_NS = 500_000_000;

export interface ActivityBucket {
  start_ns: number;
  compute: Map<string, number>; // cores per task prefix
  transfer: number;
  disk: number;
}

const finite = (v: number | null | undefined) => (v != null && Number.isFinite(v) ? v : 0);

export class ActivityBuckets {
  // Ascending by start, one entry per bucket.
  items: ActivityBucket[] = [];
  constructor(private readonly cap: number) {}

  push(rows: WorkerActivityRow[]) {
    for (const row of rows) this.add(row);
    if (this.items.length > this.cap * 1.25) this.items.splice(0, this.items.length - this.cap);
  }

  private find(start: number): ActivityBucket {
    const items = this.items;
    // Rows come mostly for the newest buckets: look from the end.
    let i = items.length;
    while (i > 0 && items[i - 1].start_ns > start) i--;
    if (i > 0 && items[i - 1].start_ns === start) return items[i - 1];
    const bucket: ActivityBucket = { start_ns: start, compute: new Map(), transfer: 0, disk: 0 };
    items.splice(i, 0, bucket);
    return bucket;
  }

  private add(row: WorkerActivityRow) {
    const b = this.find(row.start_ns);
    for (const p of row.prefixes ?? []) b.compute.set(p.prefix, (b.compute.get(p.prefix) ?? 0) + finite(p.cores));
    b.transfer += finite(row.transfer_cores);
    b.disk += finite(row.disk_cores);
  }

  clear() {
    this.items = [];
  }
}

// The buckets of the last `count` half seconds up to the last bucket that
// ended by `now_ns` (a bucket still open would read low), one per half
// second, idle ones empty; nothing when no bucket has ended.
export function recentBuckets(all: ActivityBucket[], now_ns: number | undefined, count: number): ActivityBucket[] {
  let end = all.length;
  if (now_ns !== undefined) while (end > 0 && all[end - 1].start_ns + BUCKET_NS > now_ns) end--;
  if (!end) return [];
  const last = all[end - 1].start_ns;
  const first = Math.max(all[0].start_ns, last - (count - 1) * BUCKET_NS);
  const out: ActivityBucket[] = [];
  let i = end - 1;
  while (i > 0 && all[i - 1].start_ns >= first) i--;
  for (let t = first; t <= last; t += BUCKET_NS) {
    if (i < end && all[i].start_ns === t) out.push(all[i++]);
    else out.push({ start_ns: t, compute: new Map(), transfer: 0, disk: 0 });
  }
  return out;
}
