#pragma once
// The duration syntax of the scheduler's time settings (send and transfer
// time-outs, the summary interval, the stall time-out) and the short form in
// which log lines show a duration: the core's, under the names the
// scheduler's settings use.

#include "core/base/duration.hpp"

namespace zelkor::scheduler::summary {

using core::duration_from_env;
using core::duration_text;
using core::parse_duration;

}  // namespace zelkor::scheduler::summary
