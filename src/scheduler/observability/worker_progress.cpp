/*
 * Builds one worker's report row, sums rows into totals and writes a row as JSON. The three
 * functions expand the same member list, each with its own pair of macros, so a heartbeat figure
 * added to that list is copied, summed where it is a number, and written without an edit here. A
 * member of the row's own also needs an assignment in worker_progress.
 */
#include "scheduler/observability/worker_progress.hpp"

#include <type_traits>

#include "core/base/types.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

// Sums numbers; flags, texts and optional figures are not totalled.
template <class T>
void add_number(T& total, const T& value) {
  // bool counts as arithmetic, so it needs its own test; the discarded branch also spares
  // std::optional members, which have no +=.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) total += value;
}

}  // namespace

WorkerProgress worker_progress(const core::scheduler::SchedWorkerState& worker) {
  const core::WorkerMetrics& m = worker.metrics;
  WorkerProgress row;
#define ZELKOR_DETAIL_FIGURE(name) row.name = m.name;
// Expands to nothing: these members are assigned by hand below, and one left out would keep its
// zero value.
#define ZELKOR_DETAIL_OWN(type, name)
  ZELKOR_WORKER_PROGRESS_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  row.address = worker.address.str();
  row.processing = worker.processing.size();
  row.in_memory = worker.has_what.size();
  row.occupancy = worker.occupancy;
  row.bytes_produced = worker.bytes_produced;
  row.tasks_with_data = worker.has_what.size();
  row.memory_limit = worker.memory_limit;
  // Both sets count together: 30,000 processing and 20,001 held make 50,001, so the row leaves
  // with no prefixes and the flag set, while exactly 50,000 is still broken down.
  if (worker.processing.size() + worker.has_what.size() > kMaxPrefixBreakdownKeys) {
    row.prefixes_truncated = true;
    return row;
  }
  // The first key of a prefix creates its entry with both counts at zero, so a prefix found in one
  // set only reports 0 for the other.
  for (const auto& key : worker.processing) ++row.prefixes[std::string(core::key_split(key))].processing;
  for (const auto& key : worker.has_what) ++row.prefixes[std::string(core::key_split(key))].memory;
  return row;
}

void add_to_totals(WorkerProgress& totals, const WorkerProgress& row) {
#define ZELKOR_DETAIL_FIGURE(name) add_number(totals.name, row.name);
#define ZELKOR_DETAIL_OWN(type, name) add_number(totals.name, row.name);
  ZELKOR_WORKER_PROGRESS_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
}

void append_worker_progress_json(std::string& out, const WorkerProgress& row) {
  JsonObject o(out);
#define ZELKOR_DETAIL_FIGURE(name) o.member(#name, row.name);
#define ZELKOR_DETAIL_OWN(type, name) o.member(#name, row.name);
  ZELKOR_WORKER_PROGRESS_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  std::string& prefixes = o.raw("prefixes");
  JsonObject p(prefixes);
  // The map is unordered, so the order of prefixes in the output is not fixed.
  for (const auto& [name, counts] : row.prefixes) {
    JsonObject(p.raw(name)).u64("processing", counts.processing).u64("memory", counts.memory).close();
  }
  p.close();
  o.boolean("prefixes_truncated", row.prefixes_truncated);
  o.close();
}

}  // namespace zelkor::scheduler::observability
