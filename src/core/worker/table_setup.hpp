#pragma once
// The one seam through which tests write a worker state's tables directly:
// for states no input reaches in a few lines (a task already executing, a
// value already on disk, a spill already failing) and for the tests that
// break the state on purpose, and for applying recommendations of a
// test's choice. Everything else drives the state through its
// driver (core/worker/driver.hpp) and reads it through WorkerStateView.
// Runtime code never includes this header.

#include <cstdint>
#include <utility>

#include "core/worker/state.hpp"

namespace zelkor::core::worker::testing {

class WorkerTableSetup {
 public:
  static WorkerTables& tables(WorkerStateData& state) noexcept { return state; }
  // No input asks for recommendations of the caller's choice: for the tests
  // of how one batch is applied (a later one for a key replaces the earlier;
  // one for an unknown key or the current state does nothing).
  static Instructions process_recs(WorkerStateData& state, Recommendations recs, std::uint64_t now) {
    return state.process_recs(std::move(recs), now);
  }
};

// The state's tables, writable, for setting up a test's state.
inline WorkerTables& tables_for_setup(WorkerStateData& state) noexcept { return WorkerTableSetup::tables(state); }

}  // namespace zelkor::core::worker::testing
