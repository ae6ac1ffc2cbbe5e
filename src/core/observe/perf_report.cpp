#include "core/observe/perf_report.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "core/base/text_layout.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core {

namespace {

using Counter = std::atomic<std::uint64_t>;

struct Timing {
  const char* key;  // prefix of the dict keys; null: printed only
  bool has_ms;      // whether "<key>_ms" is reported
  const char* label;
  int indent;
  const TimedCounter& counter;
};

struct Event {
  const char* key;    // null: printed only
  const char* label;  // null: reported only
  const Counter& counter;
};

struct Section {
  const char* name;
  const char* heading;
  std::vector<Timing> timings;  // in printing order
  std::vector<Event> events;    // in printing order
};

std::vector<Section> sections() {
  const auto& s = scheduler::scheduler_perf();
  const auto& w = worker_perf();
  const auto& p = python_perf();
  return {
      {"scheduler",
       "Scheduler:",
       {{"transition_total", true, "transitions:", 2, s.transition_total},
        {"transition_released_waiting", false, "released→waiting:", 4, s.transition_released_waiting},
        {"transition_waiting_processing", false, "waiting→processing:", 4, s.transition_waiting_processing},
        {"transition_processing_memory", false, "processing→memory:", 4, s.transition_processing_memory},
        {"handle_update_graph", true, "handle_update_graph:", 2, s.handle_update_graph},
        {"handle_task_finished", true, "handle_task_finished:", 2, s.handle_task_finished}},
       {{"tasks_submitted", "tasks_submitted:", s.tasks_submitted},
        {"tasks_completed", "tasks_completed:", s.tasks_completed},
        {"messages_received", "msgs_received:", s.messages_received},
        {"batches_received", "batches_received:", s.batches_received},
        {"messages_sent_to_workers", "msgs_to_workers:", s.messages_sent_to_workers},
        {"messages_sent_to_clients", "msgs_to_clients:", s.messages_sent_to_clients},
        {"wire_sends_to_workers", nullptr, s.wire_sends_to_workers},
        {"wire_sends_to_clients", nullptr, s.wire_sends_to_clients},
        {"wire_recv_from_workers", nullptr, s.wire_recv_from_workers},
        {"wire_recv_from_clients", nullptr, s.wire_recv_from_clients}}},
      {"worker",
       "Worker:",
       {{"task_execute", true, "task_execute:", 2, w.task_execute},
        {"exec_acquire_gil", true, "acquire_gil:", 4, w.exec_acquire_gil},
        {nullptr, false, "import_pickle:", 4, w.exec_import_pickle},
        {"exec_deserialize", true, "deserialize:", 4, w.exec_deserialize},
        {nullptr, false, "deser_func:", 6, w.exec_deser_func},
        {nullptr, false, "deser_args:", 6, w.exec_deser_args},
        {nullptr, false, "resolve_deps:", 6, w.exec_resolve_deps},
        {"exec_call", true, "call:", 4, w.exec_call},
        {"exec_serialize_result", true, "serialize_result:", 4, w.exec_serialize_result}},
       {{"tasks_executed", "tasks_executed:", w.tasks_executed},
        {"tasks_failed", "tasks_failed:", w.tasks_failed},
        {"messages_sent", "msgs_sent:", w.messages_sent},
        {"messages_received", "msgs_received:", w.messages_received},
        {"wire_sends_to_scheduler", nullptr, w.wire_sends_to_scheduler},
        {"wire_recv_from_scheduler", nullptr, w.wire_recv_from_scheduler},
        {"wire_batches_recv_from_scheduler", nullptr, w.wire_batches_recv_from_scheduler}}},
      {"python",
       "Python Bindings:",
       {{"submit_total", true, "submit_total:", 2, p.submit_total},
        {"cloudpickle_dumps", true, "cloudpickle_dumps:", 2, p.cloudpickle_dumps},
        {"cloudpickle_loads", true, "cloudpickle_loads:", 2, p.cloudpickle_loads},
        {"future_result_wait", true, "future_result_wait:", 2, p.future_result_wait}},
       {{"submits", "submits:", p.submits},
        {nullptr, "func_cache_hits:", p.func_cache_hits},
        {nullptr, "func_cache_misses:", p.func_cache_misses},
        {"wire_sends_to_scheduler", nullptr, p.wire_sends_to_scheduler},
        {"wire_recv_from_scheduler", nullptr, p.wire_recv_from_scheduler}}},
  };
}

std::uint64_t load(const Counter& c) noexcept { return c.load(std::memory_order_relaxed); }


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
      std::uint64_t count = load(t.counter.count);
      std::uint64_t total = load(t.counter.total_ns);
      if (count == 0) continue;
      fmt::format_to(std::back_inserter(out), "{}{} {:>8} calls, {:>8.1f}μs avg, {:>8.1f}ms total\n",
                     std::string(static_cast<std::size_t>(t.indent), ' '), pad_right(t.label, 20), count,
                     average_us(total, count), static_cast<double>(total) / 1e6);
    }
    for (const Event& e : section.events) {
      if (e.label == nullptr) continue;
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
      if (t.key == nullptr) continue;
      std::uint64_t count = load(t.counter.count);
      std::uint64_t total = load(t.counter.total_ns);
      std::string key = t.key;
      values.values.push_back({key + "_count", static_cast<double>(count)});
      if (t.has_ms) values.values.push_back({key + "_ms", static_cast<double>(total) / 1e6});
      values.values.push_back({key + "_us", average_us(total, count)});
    }
    for (const Event& e : section.events) {
      if (e.key != nullptr) values.values.push_back({e.key, static_cast<double>(load(e.counter))});
    }
  }
  return out;
}

std::string perf_summary() { return summary(); }

void reset_perf_counters() noexcept {
  scheduler::scheduler_perf().reset();
  scheduler::FIRST_PROGRESS_NS.store(0, std::memory_order_relaxed);
  worker_perf().reset();
  python_perf().reset();
}

}  // namespace zelkor::core
