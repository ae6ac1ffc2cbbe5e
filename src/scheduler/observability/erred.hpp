#pragma once
// Why a computation does not finish: /api/erred (failed tasks, with how
// much each holds up, and the failures grouped by the last line of their
// exception text) and /api/blocked (tasks still waiting for inputs).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct ErredTaskInfo {
  std::string key;
  std::optional<std::string> worker;  // left out when absent
  std::uint64_t n_dependents = 0;
  std::uint64_t n_dependents_blocked = 0;
  std::optional<std::string> exception_text;  // left out when absent
};

struct PrefixCount {
  std::string name;
  std::uint64_t count = 0;
};

struct ErredGroupInfo {
  std::string signature;
  std::uint64_t count = 0;
  std::uint64_t n_root = 0;
  std::vector<PrefixCount> prefixes;  // most tasks first
  std::string sample_key;
  std::optional<std::string> sample_worker;  // left out when absent
  std::string traceback;
};

// Groups beyond this many (the largest kept) are left out of the report.
inline constexpr std::size_t kMaxErredGroups = 20;

struct ErredReport {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t total = 0;
  std::uint64_t returned = 0;
  std::vector<ErredTaskInfo> tasks;
  std::uint64_t n_groups = 0;
  std::vector<ErredGroupInfo> groups;
  std::uint64_t n_secondary = 0;
};

// The failure's one-line signature: its last line that is not blank,
// without white space at either end, or "<no message>".
std::string failure_signature(std::string_view exception_text);

ErredReport compute_erred_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                 std::uint64_t timestamp_ms);
std::string erred_json(const ErredReport& report);

struct BlockedTaskInfo {
  std::string key;
  std::uint64_t n_waiting_on = 0;
  std::uint64_t n_dependencies = 0;
  std::uint64_t n_dependents = 0;
  // One input waited for and its state; both left out when it waits for none.
  std::optional<std::string> blocking_example_key;
  std::string blocking_example_state;
};

struct BlockedReport {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t total = 0;
  std::uint64_t returned = 0;
  std::vector<BlockedTaskInfo> tasks;
};

BlockedReport compute_blocked_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                     std::uint64_t timestamp_ms);
std::string blocked_json(const BlockedReport& report);

}  // namespace zelkor::scheduler::observability
