// Numbers as people read them.

export function bytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return "–";
  const units = ["B", "kB", "MB", "GB", "TB", "PB"];
  let v = Math.abs(n);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  // Whole bytes stay whole; a fraction (a rate) is rounded like the rest.
  const text = i === 0 && Number.isInteger(v) ? String(v) : v.toFixed(v < 10 ? (i === 0 ? 1 : 2) : v < 100 && i > 0 ? 1 : 0);
  return (n < 0 ? "-" : "") + text + " " + units[i];
}

export function seconds(s: number | null | undefined): string {
  if (s == null || !Number.isFinite(s) || s < 0) return "–";
  if (s < 1e-3) return (s * 1e6).toFixed(0) + " µs";
  if (s < 1) return (s * 1e3).toFixed(s < 0.01 ? 2 : 0) + " ms";
  if (s < 60) return s.toFixed(s < 10 ? 2 : 1) + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + Math.round(s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.round((s % 3600) / 60) + " min";
}

export function percent(p: number | null | undefined): string {
  return p == null || !Number.isFinite(p) ? "–" : p.toFixed(0) + " %";
}

// One formatter for the page: toLocaleString makes a new one on every call.
const counts = new Intl.NumberFormat("en-US", { maximumFractionDigits: 3 });

export function count(n: number | null | undefined): string {
  return n == null ? "–" : counts.format(n);
}

// A name cut to `max` characters in the middle: generated names share their
// start and differ in the token at their end, so both ends stay.
export function shorten(name: string, max: number): string {
  if (name.length <= max) return name;
  const head = Math.ceil((max - 1) * 0.45);
  return name.slice(0, head) + "…" + name.slice(name.length - (max - 1 - head));
}

// "1 task", "2 tasks".
export function tasks(n: number): string {
  return `${count(n)} ${n === 1 ? "task" : "tasks"}`;
}

export function rate(bytesPerSecond: number | null | undefined): string {
  return bytesPerSecond == null ? "–" : bytes(bytesPerSecond) + "/s";
}

// toLocaleTimeString("en-GB", { hour12: false }) as one formatter: the call
// made a new one each time, a tenth of a second for a page of log records.
const times = new Intl.DateTimeFormat("en-GB", { hour12: false, hour: "numeric", minute: "numeric", second: "numeric" });

export function clock(ns: number): string {
  const d = new Date(ns / 1e6);
  return times.format(d) + "." + String(d.getMilliseconds()).padStart(3, "0");
}
