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

// The rows of another Csr, each reordered: the row ends stay those of the
// original, which must outlive it and keep its shape, and so do the targets
// while no row needed a new order.
class ReorderedRows {
 public:
  explicit ReorderedRows(const Csr& rows)
      : ends_(rows.ends.data()), original_(rows.targets), targets_(rows.targets.data()) {}
  ReorderedRows(ReorderedRows&&) noexcept = default;  // a moved vector keeps its data

  std::span<const NodeId> row(NodeId i) const noexcept {
    return {targets_ + ends_[i], targets_ + ends_[i + 1]};
  }
  // Row i to be reordered, from then on in a copy of the targets.
  std::span<NodeId> reorder(NodeId i) {
    if (own_.empty()) {
      own_.assign(original_.begin(), original_.end());
      targets_ = own_.data();
    }
    return {own_.data() + ends_[i], own_.data() + ends_[i + 1]};
  }

 private:
  const std::uint32_t* ends_;
  std::span<const NodeId> original_;
  const NodeId* targets_;  // original_ until a row is reordered, then own_
  std::vector<NodeId> own_;
};

// Passes over scattered ids fetch what they will read a stretch ahead, but
// only over this many entries and more: smaller rows stay in the caches,
// where fetching ahead costs more than the waits it hides.
inline constexpr std::size_t kFetchAheadFrom = std::size_t{1} << 17;

// The rows of the reversed edges over `node_count` nodes; each reversed row
// lists its sources in ascending order.
Csr reverse_csr(const Csr& rows, std::uint32_t node_count);

}  // namespace zelkor::core::order
