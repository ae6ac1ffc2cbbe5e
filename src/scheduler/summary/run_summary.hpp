#pragma once
// The periodic run summary as a value: given readings and monotonic times it
// yields the block of lines to print, or nothing when no task completed and
// no transfer failed since the last block. It keeps the previous readings
// and the time of the last block, which change only when a block is made, so
// a block's rates cover the whole time since the one before. The thread that
// prints it (server/reporting_threads.hpp) owns it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/summary/summary_readings.hpp"

namespace zelkor::scheduler {

class RunSummary {
 public:
  // `start` and `start_mono_ns` are the readings and monotonic time at the
  // thread's start.
  RunSummary(const SummaryReadings& start, std::uint64_t start_mono_ns);

  // Each line ends in a newline and is meant for one write. Empty when there
  // is nothing to report. `addr` is the scheduler's address text.
  std::vector<std::string> block(const SummaryReadings& now, std::uint64_t now_mono_ns, std::string_view addr);

 private:
  SummaryReadings previous_;
  std::uint64_t start_mono_ns_;
  std::uint64_t last_block_mono_ns_;
};

}  // namespace zelkor::scheduler
