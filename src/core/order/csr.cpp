#include "core/order/csr.hpp"

namespace zelkor::core::order {

Csr reverse_csr(const Csr& rows, std::uint32_t node_count) {
  Csr out;
  out.ends.assign(std::size_t{node_count} + 1, 0);
  for (NodeId t : rows.targets) ++out.ends[t + 1];
  for (std::uint32_t i = 0; i < node_count; ++i) out.ends[i + 1] += out.ends[i];
  out.targets.resize(rows.targets.size());
  // Next free slot per reversed row; filling sources in ascending order keeps
  // every reversed row sorted.
  std::vector<std::uint32_t> next(out.ends.begin(), out.ends.end() - 1);
  const std::uint32_t sources = rows.node_count();
  for (NodeId i = 0; i < sources; ++i) {
    for (NodeId j : rows.row(i)) out.targets[next[j]++] = i;
  }
  return out;
}

}  // namespace zelkor::core::order
