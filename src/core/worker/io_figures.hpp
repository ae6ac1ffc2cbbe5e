#pragma once
// The spill and receive figures a worker shows its user (the Python Worker's
// spill_metrics and transfer_metrics), under their names and in that order:
// the counters as kept, and a MiB/s rate where both its bytes and its time
// are above zero. Pure: read from a copy of the state's counters.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/worker/state_view.hpp"

namespace zelkor::core::worker {

struct NamedFigure {
  std::string_view name;
  std::variant<std::uint64_t, double> value;
  friend bool operator==(const NamedFigure&, const NamedFigure&) = default;
};

// spill_count ... deserialize_ns, then "spill_mbps" and "unspill_mbps".
std::vector<NamedFigure> spill_figures(WorkerStateView state);

// recv_count, recv_bytes, recv_ns, deserialize_ns, then "recv_mbps".
std::vector<NamedFigure> receive_figures(WorkerStateView state);

}  // namespace zelkor::core::worker
