// Small canvas charts: stacked areas over time, with a legend.

import { h } from "./dom";

export interface Series {
  name: string;
  colour: string;
  values: number[];
}

// `times` and every series' values run in parallel, oldest first.
export function stackedChart(times: number[], series: Series[], opts: { width?: number; height?: number; unit?: string } = {}): HTMLElement {
  const width = opts.width ?? 1300, height = opts.height ?? 140;
  const canvas = h("canvas", { class: "chart", width, height }) as HTMLCanvasElement;
  const ctx = canvas.getContext("2d");
  const n = times.length;
  let top = 0;
  for (let i = 0; i < n; i++) {
    let sum = 0;
    for (const s of series) sum += Number.isFinite(s.values[i]) ? s.values[i] : 0;
    top = Math.max(top, sum);
  }
  top = top > 0 ? top * 1.1 : 1;
  if (ctx && n > 0) {
    const style = getComputedStyle(document.documentElement);
    const t0 = times[0], t1 = times[n - 1];
    const xOf = (t: number) => (n > 1 ? ((t - t0) / (t1 - t0 || 1)) * (width - 40) : (width - 40) / 2) + 36;
    const yOf = (v: number) => height - 4 - (v / top) * (height - 16);
    const base = new Float64Array(n);
    for (const s of series) {
      ctx.fillStyle = s.colour;
      ctx.beginPath();
      for (let i = 0; i < n; i++) {
        const v = base[i] + (Number.isFinite(s.values[i]) ? s.values[i] : 0);
        if (i === 0) ctx.moveTo(xOf(times[i]), yOf(v));
        else ctx.lineTo(xOf(times[i]), yOf(v));
      }
      for (let i = n - 1; i >= 0; i--) ctx.lineTo(xOf(times[i]), yOf(base[i]));
      ctx.closePath();
      ctx.fill();
      for (let i = 0; i < n; i++) base[i] += Number.isFinite(s.values[i]) ? s.values[i] : 0;
    }
    ctx.fillStyle = style.getPropertyValue("--muted").trim() || "#777";
    ctx.font = '10px "IBM Plex Mono", monospace';
    ctx.fillText(`${(top / 1.1).toFixed(top < 11 ? 1 : 0)}${opts.unit ?? ""}`, 0, 12);
    ctx.fillText("0", 0, height - 4);
  }
  return h(
    "div",
    { class: "chart-box" },
    canvas,
    h("div", { class: "legend" }, series.map((s) => h("span", { class: "key" }, h("i", { style: `background:${s.colour}` }), s.name))),
  );
}
