#pragma once
// The ordering walk: hands every node that graph preparation left unnumbered
// its priority, in the order the nodes should run. It picks a target leaf,
// builds a critical path from it down to a runnable node along the most
// valuable dependencies, and walks that path back, numbering nodes as soon as
// their dependencies are numbered. Nodes that become runnable on the side are
// explored as runnable paths and numbered when they end in a leaf or complete
// a reducer, or parked at the reducer until the critical path needs it.
//
// Runs on the caller's thread over one call's data; no recursion.

#include <cstdint>

#include "core/order/graph.hpp"
#include "core/order/metrics.hpp"

namespace zelkor::core::order {

// Leaves whose degree lies more than this above the lowest are left to
// sleep (see walk.cpp); any margin gives the same order.
inline constexpr std::uint64_t kAwakeMargin = 256;

// Numbers every remaining node of `g`. Throws OrderInternalError when one of
// the walk's own invariants breaks.
void run_walk(Graph& g, Metrics& m, std::uint64_t awake_margin = kAwakeMargin);

}  // namespace zelkor::core::order
