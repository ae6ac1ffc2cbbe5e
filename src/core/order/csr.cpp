#include "core/order/csr.hpp"

#include <algorithm>

namespace zelkor::core::order {

Csr reverse_csr(const Csr& rows, std::uint32_t node_count) {
  Csr out;
  out.ends.assign(std::size_t{node_count} + 1, 0);
  for (NodeId t : rows.targets) ++out.ends[t + 1];
  for (std::uint32_t i = 0; i < node_count; ++i) out.ends[i + 1] += out.ends[i];
  out.targets.resize(rows.targets.size());
  // ends[j] serves as the next free slot of row j, ending as the end of row
  // j, so the ends come out shifted one place. Filling sources in ascending
  // order keeps every reversed row sorted.
  const std::uint32_t sources = rows.node_count();
  for (NodeId i = 0; i < sources; ++i) {
    for (NodeId j : rows.row(i)) out.targets[out.ends[j]++] = i;
  }
  std::copy_backward(out.ends.begin(), out.ends.end() - 1, out.ends.end());
  out.ends[0] = 0;
  return out;
}

}  // namespace zelkor::core::order
