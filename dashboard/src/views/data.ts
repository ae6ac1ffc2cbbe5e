// Data movement: transfers in flight, what moved between workers per key
// prefix (bytes, message counts, where the time went), and compression per
// prefix over the network and to disk.

import { fetchReport } from "../api";
import { h, link, replace, table } from "../dom";
import { bytes, count, seconds } from "../format";
import { type Poll, poll } from "../poll";
import type { CodecBuckets, CompressionPrefixesReport, TransferPrefixesReport, TransfersReport } from "../types";

// The positions of every codec list, as the reports name them.
const CODECS = ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"];

function ratio(logical: number, stored: number): string {
  return stored > 0 ? (logical / stored).toFixed(2) + "×" : "–";
}

function codecMix(names: string[], c: CodecBuckets): string {
  const total = c.logical.reduce((a, b) => a + b, 0);
  if (!total) return "–";
  return names
    .map((n, i) => [n, c.logical[i] / total] as const)
    .filter(([, f]) => f > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([n, f]) => `${n} ${(f * 100).toFixed(0)}%`)
    .join(", ");
}

export function mountData(root: HTMLElement): () => void {
  const transfers = h("div");
  const byPrefix = h("div");
  const compression = h("div");
  replace(
    root,
    h("h2", null, "Transfers in flight"),
    transfers,
    h("h2", null, "Transferred by prefix"),
    byPrefix,
    h("h2", null, "Compression by prefix"),
    compression,
  );
  const load = (p: Poll) =>
    Promise.all([
    fetchReport<TransfersReport>("transfers?limit=15")
      .then((r) =>
        p.live && replace(
          transfers,
          h("p", { class: "muted" }, `${count(r.total)} pending transfers, ${bytes(r.total_bytes)} in all`),
          r.transfers.length
            ? table(
                ["key", "from", "to", "for task", "bytes", "age"],
                r.transfers.map((t) => [
                  link("/tasks/" + encodeURIComponent(t.data_key), t.data_key),
                  t.from_worker ?? "–",
                  t.to_workers.join(", "),
                  t.for_task,
                  bytes(t.total_bytes),
                  t.oldest_age_ms == null ? "–" : seconds(t.oldest_age_ms / 1000),
                ]),
                [false, false, false, false, true, true],
              )
            : null,
        ),
      )
      .catch((e: Error) => p.live && replace(transfers, h("div", { class: "error" }, e.message))),
    fetchReport<TransferPrefixesReport>("transfers/prefixes")
      .then((r) =>
        p.live && replace(
          byPrefix,
          r.prefixes.length
            ? table(
                ["prefix", "keys sent", "sent", "on the wire", "ratio", "serialize", "queue", "compress", "write", "keys received", "received", "decompress", "deserialize", "codecs"],
                r.prefixes.map((p) => [
                  h("span", { class: "mono nowrap prefix-cell" }, p.prefix),
                  count(p.send_keys),
                  bytes(p.send_logical_bytes),
                  bytes(p.send_wire_bytes),
                  ratio(p.send_logical_bytes, p.send_wire_bytes),
                  seconds(p.send_serialize_ns / 1e9),
                  seconds((p.send_queue_ns + p.send_write_queue_ns) / 1e9),
                  seconds(p.send_compress_ns / 1e9),
                  seconds(p.send_write_ns / 1e9),
                  count(p.recv_keys),
                  bytes(p.recv_logical_bytes),
                  seconds(p.recv_decompress_ns / 1e9),
                  seconds(p.recv_deserialize_ns / 1e9),
                  codecMix(CODECS, p.codecs),
                ]),
                [false, true, true, true, true, true, true, true, true, true, true, true, true, false],
              )
            : h("p", { class: "muted" }, "Nothing has moved between workers yet."),
        ),
      )
      .catch((e: Error) => p.live && replace(byPrefix, h("div", { class: "error" }, e.message))),
    fetchReport<CompressionPrefixesReport>("compression/prefixes")
      .then((r) =>
        p.live && replace(
          compression,
          r.prefixes.length
            ? table(
                ["prefix", "sent", "on the wire", "ratio", "compress time", "codecs", "spilled", "on disk", "ratio", "codecs"],
                r.prefixes.map((p) => [
                  h("span", { class: "mono nowrap prefix-cell" }, p.prefix),
                  p.net ? bytes(p.net.send_logical_bytes) : "–",
                  p.net ? bytes(p.net.send_wire_bytes) : "–",
                  p.net ? ratio(p.net.send_logical_bytes, p.net.send_wire_bytes) : "–",
                  p.net ? seconds(p.net.send_compress_ns / 1e9) : "–",
                  p.net ? codecMix(r.codecs, p.net.codecs) : "–",
                  p.disk ? bytes(p.disk.spill_logical_bytes) : "–",
                  p.disk ? bytes(p.disk.spill_disk_bytes) : "–",
                  p.disk ? ratio(p.disk.spill_logical_bytes, p.disk.spill_disk_bytes) : "–",
                  p.disk ? codecMix(r.codecs, p.disk.codecs) : "–",
                ]),
                [false, true, true, true, true, false, true, true, true, false],
              )
            : h("p", { class: "muted" }, "No data has moved yet."),
        ),
      )
      .catch((e: Error) => p.live && replace(compression, h("div", { class: "error" }, e.message))),
    ]);
  const reports = poll(3000, load);
  return () => reports.stop();
}
