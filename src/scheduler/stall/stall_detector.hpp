#pragma once
// The stall detector as a value: checked every few seconds on its own
// thread, it decides whether no task has progressed for longer than the
// timeout and yields the dump to print. A persisting stall is dumped at most
// once per timeout; progress in between re-arms it at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/stall/stall_snapshot.hpp"
#include "scheduler/summary/summary_readings.hpp"

namespace zelkor::scheduler {

class StallDetector {
 public:
  explicit StallDetector(std::uint64_t timeout_ns) : timeout_ns_(timeout_ns) {}

  // The time without progress when a dump is due at `now_ns` (wall clock),
  // else nothing. `last_progress_ns` of 0 means nothing has progressed yet.
  std::optional<std::uint64_t> due(std::uint64_t last_progress_ns, std::uint64_t now_ns);

  // The dump's lines for a due stall of `age_ns`, each ending in a newline
  // and meant for one write; empty when the snapshot says the scheduler has
  // no work (idle, not stalled), which leaves the detector as it was.
  std::vector<std::string> dump(std::uint64_t age_ns, std::uint64_t now_ns, const std::optional<StallSnapshot>& snapshot,
                                const SummaryReadings& readings, std::string_view addr);

 private:
  std::uint64_t timeout_ns_;
  std::uint64_t last_dump_ns_ = 0;  // 0: none since progress last resumed
};

}  // namespace zelkor::scheduler
