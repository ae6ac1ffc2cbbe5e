#pragma once
// Storage of a graph in walking order. Every pass of the ordering follows
// dependencies; when ids lie scattered (a chain whose ids were shuffled),
// each step of each pass waits on a fetch from anywhere in memory, several
// per node. Renumbering the nodes by their place in the order of the live
// nodes makes those passes run through memory front to back. Ties are still
// broken by input id: rows keep their order, and the loops that visit nodes
// by id go through Graph::node_of_input.

#include <cstdint>
#include <vector>

#include "core/order/graph.hpp"

namespace zelkor::core::order {

// Whether g, its order of live nodes set, is worth renumbering: every node is
// live (nothing was taken out that would have to follow), and both the order
// and the links to only dependents jump across memory often enough that the
// copy pays for itself.
bool worth_renumbering(const Graph& g);

// Renumbers the nodes by their place in g.order, which then lists 0..N-1,
// and sets the missing counts and totals anew. Requires every node live.
void renumber(Graph& g);

// The priorities of the tasks, indexed by input id.
std::vector<std::int64_t> task_priorities(Graph& g);

}  // namespace zelkor::core::order
