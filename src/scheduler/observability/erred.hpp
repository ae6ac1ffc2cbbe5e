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
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

#define ZELKOR_ERRED_TASK_INFO_MEMBERS(F, S)    \
  F(std::string, key)                           \
  S(std::optional<std::string>, worker)         \
  F(std::uint64_t, n_dependents)                \
  F(std::uint64_t, n_dependents_blocked)        \
  S(std::optional<std::string>, exception_text)

struct ErredTaskInfo {
  ZELKOR_JSON_FIELDS(ZELKOR_ERRED_TASK_INFO_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ErredTaskInfo);

#define ZELKOR_PREFIX_COUNT_MEMBERS(F, S) \
  F(std::string, name)                    \
  F(std::uint64_t, count)

struct PrefixCount {
  ZELKOR_JSON_FIELDS(ZELKOR_PREFIX_COUNT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(PrefixCount);

// prefixes: most tasks first.
#define ZELKOR_ERRED_GROUP_INFO_MEMBERS(F, S)  \
  F(std::string, signature)                    \
  F(std::uint64_t, count)                      \
  F(std::uint64_t, n_root)                     \
  F(std::vector<PrefixCount>, prefixes)        \
  F(std::string, sample_key)                   \
  S(std::optional<std::string>, sample_worker) \
  F(std::string, traceback)

struct ErredGroupInfo {
  ZELKOR_JSON_FIELDS(ZELKOR_ERRED_GROUP_INFO_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ErredGroupInfo);

// Groups beyond this many (the largest kept) are left out of the report.
inline constexpr std::size_t kMaxErredGroups = 20;

#define ZELKOR_ERRED_REPORT_MEMBERS(F, S)  \
  F(std::uint64_t, timestamp_ms)           \
  F(std::uint64_t, total)                  \
  F(std::uint64_t, returned)               \
  F(std::vector<ErredTaskInfo>, tasks)     \
  F(std::uint64_t, n_groups)               \
  F(std::vector<ErredGroupInfo>, groups)   \
  F(std::uint64_t, n_secondary)

struct ErredReport {
  ZELKOR_JSON_FIELDS(ZELKOR_ERRED_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ErredReport);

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
