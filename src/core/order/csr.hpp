#pragma once
// Compressed rows of node ids: row i is targets[ends[i] .. ends[i+1]].
// The ordering keeps both directions of a graph in this form, so every
// per-node list is a slice of one flat array.

#include <cstdint>
#include <span>
#include <vector>

namespace zelkor::core::order {

using NodeId = std::uint32_t;

struct Csr {
  std::vector<std::uint32_t> ends{0};  // node count + 1 entries, starting at 0
  std::vector<NodeId> targets;

  std::span<const NodeId> row(NodeId i) const noexcept {
    return {targets.data() + ends[i], targets.data() + ends[i + 1]};
  }
  std::span<NodeId> row(NodeId i) noexcept {
    return {targets.data() + ends[i], targets.data() + ends[i + 1]};
  }
  std::uint32_t row_size(NodeId i) const noexcept { return ends[i + 1] - ends[i]; }
  std::uint32_t node_count() const noexcept { return static_cast<std::uint32_t>(ends.size() - 1); }
};

// The rows of another Csr, each reordered in place of a copy: only the
// targets are its own, the row ends stay those of the original, which must
// outlive it and keep its shape.
struct ReorderedRows {
  const std::vector<std::uint32_t>* ends = nullptr;
  std::vector<NodeId> targets;

  std::span<const NodeId> row(NodeId i) const noexcept {
    return {targets.data() + (*ends)[i], targets.data() + (*ends)[i + 1]};
  }
};

// The rows of the reversed edges over `node_count` nodes; each reversed row
// lists its sources in ascending order.
Csr reverse_csr(const Csr& rows, std::uint32_t node_count);

}  // namespace zelkor::core::order
