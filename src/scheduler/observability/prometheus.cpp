/*
 * Writes the scheduler's figures as one text page for Prometheus to scrape. prometheus_page
 * appends to a single string, and for each metric it writes the help and type lines through family
 * before the samples through sample or labelled. Prefix records are walked once to sum the task
 * states and then once for each metric labelled by prefix, so that the samples of one metric stay
 * together as the format requires. Label values are escaped on the way out, and fractional seconds
 * are written without an exponent.
 */
#include "scheduler/observability/prometheus.hpp"
#include "core/scheduler/reports.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace zelkor::scheduler::observability {

namespace {

using core::SchedulerTaskState;

// The help text goes out as given, so it must hold no line break, which would end the comment line
// early.
void family(std::string& page, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(page), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void sample(std::string& page, std::string_view name, std::uint64_t value) {
  fmt::format_to(std::back_inserter(page), "{} {}\n", name, value);
}

// Only the label value is escaped; the metric name, label name and value must already be valid
// text. Doubled braces in the format string print as single ones.
void labelled(std::string& page, std::string_view name, std::string_view label, std::string_view label_value,
              std::string_view value) {
  fmt::format_to(std::back_inserter(page), "{}{{{}=\"{}\"}} {}\n", name, label, prometheus_label_value(label_value),
                 value);
}

}  // namespace

std::string prometheus_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass looks at each input character once, so a backslash added for a quote or newline
  // is not doubled again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string prometheus_plain_decimal(double value) {
  // NaN and both infinities have no decimal digits and are written as "0".
  if (!std::isfinite(value)) return "0";
  // The shortest round-trip digits, then the exponent spelled out.
  const std::string shortest = fmt::format("{}", value);
  // Without an exponent the shortest form is already plain, as with "0.25", and is returned
  // unchanged.
  const std::size_t e = shortest.find_first_of("eE");
  if (e == std::string::npos) return shortest;
  std::string mantissa = shortest.substr(0, e);
  // atoi takes the sign and leading zeros of the exponent, so "-07" reads as -7.
  const int exponent = std::atoi(shortest.c_str() + e + 1);
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  // The value is held as bare digits plus the position of the decimal point, so applying the
  // exponent only moves that position. "1.5e-07" becomes digits "15" with the point at 1, then at
  // -6.
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  const std::size_t dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  std::string out = negative ? "-" : "";
  // A point at or before the first digit needs zeros in front: "15" at -6 gives "0.00000015". A
  // point at or past the last digit needs zeros behind: "1" at 21 gives 1 followed by 20 zeros.
  // Otherwise the point falls between digits: "12345" at 3 gives "123.45".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string prometheus_page(core::scheduler::SchedulerStateView state) {
  std::string page;

  family(page, "dask_scheduler_clients", "gauge", "Number of clients connected");
  sample(page, "dask_scheduler_clients", state.clients().size());

  const std::uint64_t n = state.workers().size();
  const std::uint64_t idle = state.free_thread_workers().size();
  std::uint64_t paused = 0;
  for (std::size_t i = 0; i < n; ++i) paused += state.workers().at(i).paused() ? 1 : 0;
  // The counts are unsigned and a worker may be both paused and idle, so the difference could
  // wrap. With 4 workers, 2 paused and 3 idle, the result is 0; with 1 paused and 1 idle it is 2.
  const std::uint64_t partial = paused + idle > n ? 0 : n - paused - idle;
  constexpr std::string_view workers = "dask_scheduler_workers";
  family(page, workers, "gauge", "Number of workers known by scheduler");
  labelled(page, workers, "state", "idle", fmt::format("{}", idle));
  labelled(page, workers, "state", "partially_saturated", fmt::format("{}", partial));
  labelled(page, workers, "state", "saturated", "0");
  labelled(page, workers, "state", "paused", fmt::format("{}", paused));
  labelled(page, workers, "state", "retiring", "0");

  family(page, "dask_scheduler_desired_workers", "gauge", "Number of workers scheduler needs for task graph");
  sample(page, "dask_scheduler_desired_workers", core::scheduler::adaptive_target(state));

  // One slot per state, Forgotten included, since that total feeds its own counter further down.
  std::array<std::uint64_t, std::tuple_size_v<core::scheduler::StateCounts>> totals{};
  std::uint64_t groups = 0;
  for (const auto& prefix : state.prefixes()) {
    bool live = false;
    for (std::size_t i = 0; i < totals.size(); ++i) {
      totals[i] += prefix.state_counts[i];
      // Forgotten tasks add to the totals but do not keep a prefix live, so a prefix with nothing
      // else is left out of the group count.
      if (i != static_cast<std::size_t>(SchedulerTaskState::Forgotten) && prefix.state_counts[i] != 0) live = true;
    }
    groups += live ? 1 : 0;
  }
  constexpr std::string_view tasks = "dask_scheduler_tasks";
  family(page, tasks, "gauge", "Number of tasks known by scheduler");
  // The order here is the order of the samples on the page. Forgotten is absent because it is
  // reported as a counter, not as a current state.
  const std::pair<std::string_view, SchedulerTaskState> task_states[] = {
      {"memory", SchedulerTaskState::Memory},         {"released", SchedulerTaskState::Released},
      {"queued", SchedulerTaskState::Queued},         {"processing", SchedulerTaskState::Processing},
      {"waiting", SchedulerTaskState::Waiting},       {"no-worker", SchedulerTaskState::NoWorker},
      {"erred", SchedulerTaskState::Erred}};
  for (const auto& [label, s] : task_states)
    labelled(page, tasks, "state", label, fmt::format("{}", totals[static_cast<std::size_t>(s)]));

  family(page, "dask_scheduler_tasks_forgotten_total", "counter",
         "Total number of processed tasks no longer in memory and already removed from the scheduler job queue");
  sample(page, "dask_scheduler_tasks_forgotten_total", totals[static_cast<std::size_t>(SchedulerTaskState::Forgotten)]);

  family(page, "dask_scheduler_task_groups", "gauge", "Number of task groups known by scheduler");
  sample(page, "dask_scheduler_task_groups", groups);

  constexpr std::string_view compute = "dask_scheduler_tasks_compute_seconds_total";
  family(page, compute, "counter", "Total amount of compute time spent in each prefix");
  for (const auto& prefix : state.prefixes()) {
    // The comparison is false for NaN as well as for negative values, so both are written as zero.
    const double seconds = prefix.cumulative_duration > 0.0 ? prefix.cumulative_duration : 0.0;
    labelled(page, compute, "task_prefix_name", prefix.name.view(), prometheus_plain_decimal(seconds));
  }

  constexpr std::string_view output = "dask_scheduler_tasks_output_bytes";
  family(page, output, "gauge", "Current number of bytes in memory (without duplicates) for each prefix");
  for (const auto& prefix : state.prefixes()) {
    // memory_bytes is signed; a negative figure is shown as 0.
    labelled(page, output, "task_prefix_name", prefix.name.view(),
             fmt::format("{}", prefix.memory_bytes > 0 ? prefix.memory_bytes : 0));
  }
  return page;
}

}  // namespace zelkor::scheduler::observability
