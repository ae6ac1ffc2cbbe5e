/*
 * Turns the worker's I/O counters into named figures for display. Each list starts with raw
 * integer counters and ends with rates computed as doubles from those same counters. A rate
 * without bytes or time is left out, so list length varies and readers should look figures up by
 * name.
 */
#include "core/worker/io_figures.hpp"

namespace zelkor::core::worker {

namespace {

// (bytes / MiB) / (ns / 1e9)
double mib_per_second(std::uint64_t bytes, std::uint64_t ns) {
  // 2 MiB in 500,000,000 ns gives 2 / 0.5 = 4. The time must not be zero, which the caller checks.
  return (static_cast<double>(bytes) / 1048576.0) / (static_cast<double>(ns) / 1e9);
}

// The name is stored as a view, so it must outlive the list; the callers pass string literals.
void add_rate(std::vector<NamedFigure>& out, std::string_view name, std::uint64_t bytes, std::uint64_t ns) {
  if (bytes != 0 && ns != 0) out.push_back({name, mib_per_second(bytes, ns)});
}

}  // namespace

std::vector<NamedFigure> spill_figures(WorkerStateView s) {
  std::vector<NamedFigure> out{{"spill_count", s.spill_count()},     {"spill_bytes", s.spill_bytes()},
                               {"serialize_ns", s.serialize_ns()},   {"compress_ns", s.compress_ns()},
                               {"write_ns", s.write_ns()},           {"fsync_ns", s.fsync_ns()},
                               {"unspill_count", s.unspill_count()}, {"unspill_bytes", s.unspill_bytes()},
                               {"read_ns", s.read_ns()},             {"decompress_ns", s.decompress_ns()},
                               {"deserialize_ns", s.deserialize_ns()}};
  // The stage times are added up, so 100 MiB with 1 s in each of the four stages shows 25, not
  // 100.
  add_rate(out, "spill_mbps", s.spill_bytes(), s.serialize_ns() + s.compress_ns() + s.write_ns() + s.fsync_ns());
  add_rate(out, "unspill_mbps", s.unspill_bytes(), s.read_ns() + s.decompress_ns() + s.deserialize_ns());
  return out;
}

std::vector<NamedFigure> receive_figures(WorkerStateView s) {
  std::vector<NamedFigure> out{{"recv_count", s.recv_count()},
                               {"recv_bytes", s.recv_bytes()},
                               {"recv_ns", s.recv_ns()},
                               {"deserialize_ns", s.recv_deserialize_ns()}};
  add_rate(out, "recv_mbps", s.recv_bytes(), s.recv_ns() + s.recv_deserialize_ns());
  return out;
}

}  // namespace zelkor::core::worker
