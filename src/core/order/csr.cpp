#include "core/order/csr.hpp"

#include <algorithm>

namespace zelkor::core::order {

Csr reverse_csr(const Csr& rows, std::uint32_t node_count) {
  Csr out;
  out.ends.assign(std::size_t{node_count} + 1, 0);
  const NodeId* targets = rows.targets.data();
  const std::size_t m = rows.targets.size();
  // Where ids lie scattered each edge touches a row end and a slot anywhere
  // in memory: fetched a stretch of edges ahead, their waits overlap.
  constexpr std::size_t kAhead = 16;
  // Edges whose target lies more than a page of row ends from the last one's.
  // Counted only where fetching ahead may follow.
  std::size_t far = 0;
  if (m < kFetchAheadFrom) {
    for (std::size_t k = 0; k < m; ++k) ++out.ends[targets[k] + 1];
  } else {
    NodeId last = 0;
    for (std::size_t k = 0; k < m; ++k) {
      if (k + kAhead < m) __builtin_prefetch(&out.ends[targets[k + kAhead] + 1], 1);
      far += (targets[k] > last ? targets[k] - last : last - targets[k]) > 1024;
      last = targets[k];
      ++out.ends[targets[k] + 1];
    }
  }
  for (std::uint32_t i = 0; i < node_count; ++i) out.ends[i + 1] += out.ends[i];
  out.targets.resize(m);
  // ends[j] serves as the next free slot of row j, ending as the end of row
  // j, so the ends come out shifted one place. Filling sources in ascending
  // order keeps every reversed row sorted.
  const std::uint32_t sources = rows.node_count();
  if (far < m / 4 || m < kFetchAheadFrom) {
    for (NodeId i = 0; i < sources; ++i) {
      for (NodeId j : rows.row(i)) out.targets[out.ends[j]++] = i;
    }
  } else {
    // A slot is fetched once its row end has come, the row end twice as far
    // ahead.
    NodeId i = 0;
    for (std::size_t k = 0; k < m; ++k) {
      while (rows.ends[i + 1] <= k) ++i;
      if (k + 2 * kAhead < m) __builtin_prefetch(&out.ends[targets[k + 2 * kAhead]], 1);
      if (k + kAhead < m) __builtin_prefetch(&out.targets[out.ends[targets[k + kAhead]]], 1);
      out.targets[out.ends[targets[k]]++] = i;
    }
  }
  std::copy_backward(out.ends.begin(), out.ends.end() - 1, out.ends.end());
  out.ends[0] = 0;
  return out;
}

}  // namespace zelkor::core::order
