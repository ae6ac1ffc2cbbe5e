// A layer of plain pixels for the canvases that draw thousands of small
// rectangles: writing them into a buffer costs a few stores each, where a
// canvas path of as many rectangles costs far more to fill.

export class PixelLayer {
  readonly canvas = document.createElement("canvas");
  buf = new Uint32Array(0);
  width = 0;
  height = 0;
  covered = 0; // pixels the lines drawn since the last reset laid on empty ones
  private image: ImageData | null = null;
  private colours = new Map<string, number>();
  private probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });

  // Cleared, at the given size in device pixels.
  reset(width: number, height: number) {
    this.covered = 0;
    width = Math.max(1, Math.round(width));
    height = Math.max(1, Math.round(height));
    if (width !== this.width || height !== this.height || !this.image) {
      this.canvas.width = this.width = width;
      this.canvas.height = this.height = height;
      this.image = new ImageData(width, height);
      this.buf = new Uint32Array(this.image.data.buffer);
    } else this.buf.fill(0);
  }

  // A CSS colour as a pixel (RGBA bytes in memory order), at an opacity.
  colour(css: string, alpha = 1): number {
    if (alpha < 1) return ((this.colour(css) & 0xffffff) | (Math.round(alpha * 255) << 24)) >>> 0;
    let c = this.colours.get(css);
    if (c === undefined) {
      c = 0xff999999;
      if (this.probe) {
        this.probe.clearRect(0, 0, 1, 1);
        this.probe.fillStyle = css;
        this.probe.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = this.probe.getImageData(0, 0, 1, 1).data;
        c = ((a << 24) | (b << 16) | (g << 8) | r) >>> 0;
      }
      this.colours.set(css, c);
    }
    return c;
  }

  // Fills [x0, x1) x [y0, y1), clipped to the layer.
  rect(x0: number, y0: number, x1: number, y1: number, pixel: number) {
    const xa = Math.max(0, x0 | 0), xb = Math.min(this.width, x1 | 0);
    const ya = Math.max(0, y0 | 0), yb = Math.min(this.height, y1 | 0);
    if (xa >= xb) return;
    const buf = this.buf, w = this.width;
    // Short runs by hand: a call to fill costs more than a few stores.
    if (xb - xa <= 8) {
      for (let y = ya; y < yb; y++) for (let o = y * w + xa, end = y * w + xb; o < end; o++) buf[o] = pixel;
    } else for (let y = ya; y < yb; y++) buf.fill(pixel, y * w + xa, y * w + xb);
  }

  // A line one pixel wide between two points (clipped beforehand, held to
  // the layer here), without smoothing; returns the pixels it covers. A
  // canvas stroke of thousands of long lines costs far more.
  line(x0: number, y0: number, x1: number, y1: number, pixel: number): number {
    const w = this.width, hgt = this.height;
    x0 = Math.min(w - 1, Math.max(0, x0));
    x1 = Math.min(w - 1, Math.max(0, x1));
    y0 = Math.min(hgt - 1, Math.max(0, y0));
    y1 = Math.min(hgt - 1, Math.max(0, y1));
    const dx = x1 - x0, dy = y1 - y0;
    const n = Math.ceil(Math.max(Math.abs(dx), Math.abs(dy)));
    const sx = n ? dx / n : 0, sy = n ? dy / n : 0;
    const buf = this.buf;
    let fresh = 0;
    // Every step stays between the two ends, inside the layer.
    for (let k = 0, x = x0, y = y0; k <= n; k++, x += sx, y += sy) {
      const o = (y | 0) * w + (x | 0);
      if (!buf[o]) fresh++;
      buf[o] = pixel;
    }
    this.covered += fresh;
    return n + 1;
  }

  // Composites the layer over `ctx` (in device pixels) at (x, y).
  drawOnto(ctx: CanvasRenderingContext2D, x: number, y: number) {
    if (!this.image) return;
    this.canvas.getContext("2d")?.putImageData(this.image, 0, 0);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(this.canvas, Math.round(x), Math.round(y));
    ctx.restore();
  }
}
