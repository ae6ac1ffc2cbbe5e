#pragma once
// The scheduler's expression expander: unpickles a client's collection
// expression with the embedded interpreter and asks it for its tasks
// (__zelkor_records_binary__, else __zelkor_graph__) and its output keys
// (__zelkor_output_keys__). Called on blocking-pool threads without the
// interpreter lock; it takes the lock for each Python step only, and decodes,
// orders and builds the task specifications with it released. Holds no state
// between calls, so several expansions may run at once.

#include <memory>

#include "scheduler/inbound/expander.hpp"

namespace zelkor::python {

std::shared_ptr<const scheduler::Expander> make_python_expander();

}  // namespace zelkor::python
