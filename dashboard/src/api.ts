// Where the scheduler's routes are, relative to the page, and how reports
// are fetched (from the scheduler, or from files in replay mode).

// The page's path without trailing slashes: the routes hang below it, so the
// dashboard also works behind a proxy that serves it under a prefix.
export function basePath(): string {
  return location.pathname.replace(/\/index\.html$/, "").replace(/\/+$/, "");
}

export function webSocketUrl(): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${basePath()}/ws`;
}

export class ApiError extends Error {}

// In replay mode the reports that a recording can bring come from files
// next to it; the others are not available.
const replayFiles: Record<string, string> = {
  progress: "demo-progress.json",
  "compression/prefixes": "demo-compression-prefixes.json",
  "transfers/prefixes": "demo-transfers-prefixes.json",
  transfers: "demo-transfers.json",
  spans: "demo-spans.json",
};

let replayBase: URL | null = null;

export function setReplayBase(recording: URL) {
  replayBase = recording;
}

export function replaying(): boolean {
  return replayBase !== null;
}

// `route` is the report's path below "/api/", with its query.
export async function fetchReport<T>(route: string): Promise<T> {
  let url: string;
  if (replayBase) {
    const file = replayFiles[route.split("?")[0]];
    if (!file) throw new ApiError("Not available in replay mode");
    url = new URL(file, replayBase).href;
  } else {
    url = `${basePath()}/api/${route}`;
  }
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  if (!response.ok) throw new ApiError(`API error: ${response.status} ${response.statusText}`);
  // A file the server does not have comes back as the dashboard's page.
  if ((response.headers.get("content-type") ?? "").startsWith("text/html")) throw new ApiError("Not available");
  return (await response.json()) as T;
}

export function encodeSegment(text: string): string {
  return encodeURIComponent(text);
}
