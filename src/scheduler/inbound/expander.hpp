#pragma once
// The expression expander: turns a client's pickled collection expression
// into task specifications on the scheduler. The scheduler calls it on a
// blocking-pool thread, never on its event loop; an implementation touches
// no scheduler data. The Python extension installs the real one; without
// one, expression submissions are refused and the client expands them
// itself.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/scheduler/records.hpp"
#include "core/wire/messages/records.hpp"

namespace zelkor::scheduler {

struct ExpansionOutput {
  std::vector<core::TaskSpec> tasks;
  std::vector<core::TaskKey> output_keys;
  // Group names and texts, passed unchanged to graph ingestion.
  core::scheduler::GroupPerTask groups;
};

struct ExpansionError {
  std::string message;  // with the traceback
  // Whether the client may fall back to expanding the expression itself.
  bool recoverable = false;
};

using ExpansionResult = std::expected<ExpansionOutput, ExpansionError>;

// Called with a text naming the phase the expansion is in; any number of
// times, from any thread.
using PhaseReporter = std::function<void(std::string)>;

class Expander {
 public:
  virtual ~Expander() = default;
  virtual ExpansionResult expand(const core::SharedBytes& expr, const PhaseReporter& report_phase) const = 0;
};

}  // namespace zelkor::scheduler
