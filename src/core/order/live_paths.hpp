#pragma once
// The order of the live nodes for graphs made mostly of chains.
//
// Nodes joined one to one (a node whose only dependent has no other
// dependency) form paths, and a path can be listed as a whole once its first
// node (the head) has its dependencies listed. Finding a path's nodes means
// following its links, and where ids lie scattered each step waits on a
// fetch from anywhere in memory that nothing else overlaps: the countdown
// over single nodes did exactly that along a chain, so scattered chains cost
// more per node the longer they got. Here the paths are cut at sampled nodes
// and the pieces are followed many at a time, their fetches overlapping;
// only the few cut points are then followed one after the other.

#include <optional>

#include "core/order/graph.hpp"

namespace zelkor::core::order {

// Sets g.order as order_live_nodes does and returns whether every live node
// is in it; nullopt, with nothing set, when too few nodes lie on paths for
// this to pay.
std::optional<bool> order_live_paths(Graph& g);

}  // namespace zelkor::core::order
