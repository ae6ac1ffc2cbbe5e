/*
 * Turns the live counters of the scheduler, the worker and the Python client into two views: named
 * values and a printed text. Both views walk the same table, which sections() rebuilds on each
 * call from the counter lists, so a counter added to a list needs no change here. The table refers
 * to the counters instead of copying them, and the numbers are loaded only while a view is being
 * built. A row's PerfShown value decides which view it appears in.
 */
#include "core/observe/perf_report.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/text_layout.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core {

namespace {

using Counter = std::atomic<std::uint64_t>;

struct Timing {
  const char* name;
  PerfShown shown;
  const char* label;
  int indent;
  const TimedCounter& counter;
};

struct Event {
  const char* name;
  PerfShown shown;
  const char* label;
  const Counter& counter;
};

struct Section {
  const char* name;
  const char* heading;
  std::vector<Timing> timings;  // in printing order
  std::vector<Event> events;    // in printing order
};

// A section's rows, in the order of its list (`perf` names the counters).
#define ZELKOR_PERF_TIMING_ROW(name, shown, label, indent) \
  out.timings.push_back({#name, PerfShown::shown, label, indent, perf.name});
#define ZELKOR_PERF_COUNTER_ROW(name, shown, label) out.events.push_back({#name, PerfShown::shown, label, perf.name});

std::vector<Section> sections() {
  std::vector<Section> all;
  {
    // The row macros expand to code that uses the local names `perf` and `out`, so each block has
    // to declare both under exactly these names.
    const scheduler::SchedulerPerf& perf = scheduler::scheduler_perf();
    // `out` points into `all` and the next emplace_back may move the elements, so it must not
    // outlive its block.
    Section& out = all.emplace_back(Section{"scheduler", "Scheduler:", {}, {}});
    ZELKOR_SCHEDULER_PERF(ZELKOR_PERF_TIMING_ROW, ZELKOR_PERF_COUNTER_ROW)
  }
  {
    const WorkerPerf& perf = worker_perf();
    Section& out = all.emplace_back(Section{"worker", "Worker:", {}, {}});
    ZELKOR_WORKER_PERF(ZELKOR_PERF_TIMING_ROW, ZELKOR_PERF_COUNTER_ROW)
  }
  {
    const PythonPerf& perf = python_perf();
    Section& out = all.emplace_back(Section{"python", "Python Bindings:", {}, {}});
    ZELKOR_PYTHON_PERF(ZELKOR_PERF_TIMING_ROW, ZELKOR_PERF_COUNTER_ROW)
  }
  return all;
}

#undef ZELKOR_PERF_TIMING_ROW
#undef ZELKOR_PERF_COUNTER_ROW

// Works by exclusion while reported() works by inclusion: a new PerfShown value would be printed
// at once but not reported until it is named there.
bool printed(PerfShown shown) { return shown != PerfShown::kHidden && shown != PerfShown::kReported; }
bool reported(PerfShown shown) {
  return shown == PerfShown::kReported || shown == PerfShown::kBoth || shown == PerfShown::kBothWithMs;
}

std::uint64_t load(const Counter& c) noexcept { return c.load(std::memory_order_relaxed); }

// For example, 3,000,000 ns over 4 calls is 750,000 ns per call, so 750.0.
double average_us(std::uint64_t total_ns, std::uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(total_ns) / static_cast<double>(count) / 1000.0;
}

std::string summary() {
  std::string out = "\n=== Performance Metrics ===\n\n";
  bool first = true;
  for (const Section& section : sections()) {
    if (!first) out += "\n";
    first = false;
    out += section.heading;
    out += "\n";
    for (const Timing& t : section.timings) {
      // Loaded once, so the zero test, the calls column and the average agree even while other
      // threads keep adding.
      std::uint64_t count = load(t.counter.count);
      std::uint64_t total = load(t.counter.total_ns);
      if (!printed(t.shown) || count == 0) continue;
      fmt::format_to(std::back_inserter(out), "{}{} {:>8} calls, {:>8.1f}μs avg, {:>8.1f}ms total\n",
                     std::string(static_cast<std::size_t>(t.indent), ' '), pad_right(t.label, 20), count,
                     average_us(total, count), static_cast<double>(total) / 1e6);
    }
    for (const Event& e : section.events) {
      // Unlike timings, event counters are printed at 0 too.
      if (!printed(e.shown)) continue;
      fmt::format_to(std::back_inserter(out), "{}{:>8}\n", pad_right(fmt::format("  {}", e.label), 25),
                     load(e.counter));
    }
  }
  out += "\n";
  return out;
}

}  // namespace

std::vector<PerfSection> perf_values() {
  std::vector<PerfSection> out;
  for (const Section& section : sections()) {
    PerfSection& values = out.emplace_back(PerfSection{section.name, {}});
    for (const Timing& t : section.timings) {
      if (!reported(t.shown)) continue;
      std::uint64_t count = load(t.counter.count);
      std::uint64_t total = load(t.counter.total_ns);
      std::string key = t.name;
      // A timing that never ran is still reported, with zeros, so the set of keys does not depend
      // on activity. With 4 calls and 6,000,000 ns in total the values are 4 for _count, 6 for _ms
      // and 1500 for _us.
      values.values.push_back({key + "_count", static_cast<double>(count)});
      if (t.shown == PerfShown::kBothWithMs) values.values.push_back({key + "_ms", static_cast<double>(total) / 1e6});
      values.values.push_back({key + "_us", average_us(total, count)});
    }
    for (const Event& e : section.events) {
      if (reported(e.shown)) values.values.push_back({e.name, static_cast<double>(load(e.counter))});
    }
  }
  return out;
}

std::string perf_summary() { return summary(); }

void reset_perf_counters() noexcept {
  scheduler::scheduler_perf().reset();
  // This stamp lives outside SchedulerPerf, so the reset() above does not reach it.
  // LAST_PROGRESS_NS keeps its value.
  scheduler::FIRST_PROGRESS_NS.store(0, std::memory_order_relaxed);
  worker_perf().reset();
  python_perf().reset();
}

}  // namespace zelkor::core
