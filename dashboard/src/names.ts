// What a task's name says: its prefix, and a colour per name that stays
// the same for the page's lifetime.

// The prefix of a task key, as the scheduler groups keys: the name of a
// tuple key, without the token that ends a generated name.
export function keyPrefix(key: string): string {
  let name = key;
  const tuple = /^\(\s*['"]([^'"]*)['"]/.exec(key);
  if (tuple) name = tuple[1];
  const words = name.split("-");
  const kept: string[] = [];
  for (const [i, w] of words.entries()) {
    if (i > 0 && (/^[0-9a-f]{8,}$/.test(w) || /^\d+$/.test(w))) break;
    kept.push(w);
  }
  return kept.join("-") || name;
}

// A colour per name, the same for the page's lifetime. The first names of a
// family take the colours of a palette whose entries stand well apart, in
// the order they are first asked for; the rest fall back to a hue from a
// hash of the name.
const PALETTE = [
  "#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#9c755f",
  "#ff9da7", "#2f6f6a", "#d37295", "#8cd17d", "#a0cbe8", "#6b4c9a",
];
const assigned = new Map<string, Map<string, string>>();

export function nameColour(name: string, family = ""): string {
  let colours = assigned.get(family);
  if (!colours) assigned.set(family, (colours = new Map()));
  let colour = colours.get(name);
  if (colour === undefined) {
    colour = colours.size < PALETTE.length ? PALETTE[colours.size] : hashColour(name);
    colours.set(name, colour);
  }
  return colour;
}

function hashColour(name: string): string {
  let hash = 2166136261;
  for (let i = 0; i < name.length; i++) hash = Math.imul(hash ^ name.charCodeAt(i), 16777619);
  const hue = (hash >>> 0) % 360;
  return `hsl(${hue} 62% 52%)`;
}

// Black or white, whichever reads better on `colour` (a "#rrggbb" or an
// "hsl(h s% l%)" text) laid with `alpha` over `under`: one of the two always
// stands at 4.5:1 or more.
export function inkOn(colour: string, alpha = 1, under = "#ffffff"): string {
  const rgb = blend(colour, alpha, under);
  if (!rgb) return "#000";
  const [r, g, b] = rgb.map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  const luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  // Contrast with black (L + 0.05) / 0.05 against white 1.05 / (L + 0.05).
  return (luminance + 0.05) ** 2 >= 0.0525 ? "#000" : "#fff";
}

// The colour that `colour` laid with `alpha` over `under` makes.
export function blend(colour: string, alpha = 1, under = "#ffffff"): [number, number, number] | null {
  const top = toRgb(colour), bottom = toRgb(under) ?? [255, 255, 255];
  if (!top) return null;
  return top.map((c, i) => Math.round(alpha * c + (1 - alpha) * bottom[i])) as [number, number, number];
}

function toRgb(colour: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  const hsl = /^hsl\((\d+(?:\.\d+)?)\s+(\d+(?:\.\d+)?)%\s+(\d+(?:\.\d+)?)%\)$/.exec(colour);
  if (!hsl) return null;
  const hue = Number(hsl[1]), s = Number(hsl[2]) / 100, l = Number(hsl[3]) / 100;
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => {
    const k = (n + hue / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}
