#pragma once
// WireContainer: a compression container as the stretches of memory it is
// sent from. Its own bytes (headers, or a whole container) sit in one block;
// other stretches are lent, either by the input the container was made from
// or by a block the container shares. A container that lends from its input
// is valid only while that input stays alive and unchanged: it exists so
// that a large buffer goes to the socket from where it lies, behind a few
// header bytes, in one gathered write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/compression/bytes.hpp"

namespace zelkor::comm::compression {

class WireContainer {
 public:
  WireContainer() = default;
  // A whole container held in one block of its own.
  WireContainer(Bytes bytes);  // NOLINT: the common case converts

  std::size_t size() const noexcept { return size_; }
  // The stretches, in order; together they are the container's bytes.
  std::vector<ByteView> pieces() const;
  // The container's bytes in one block; a container held whole in its own
  // block hands that block over when it is going away.
  Bytes flatten() const&;
  Bytes flatten() &&;
  // Up to `n` of its first bytes.
  Bytes head(std::size_t n) const;
  // Whether a piece of the container lies in `data`: then the container is
  // valid only while `data` stays alive and unchanged.
  bool lends_from(ByteView data) const noexcept;

  void append_own(ByteView bytes);
  void append_lent(ByteView bytes);
  // Appends the pieces of `other`, taking over what it shares.
  void append(WireContainer other);
  // Keeps `block` alive for as long as the container (or a copy) lives.
  void share(std::shared_ptr<const void> block) { shared_.push_back(std::move(block)); }

 private:
  // A stretch of own_ when lent is null.
  struct Piece {
    const std::uint8_t* lent = nullptr;
    std::size_t offset = 0;
    std::size_t len = 0;
  };
  ByteView view(const Piece& p) const noexcept {
    return p.lent ? ByteView(p.lent, p.len) : ByteView(own_.data() + p.offset, p.len);
  }
  // Held whole in own_: own pieces always cover all of own_, so one own
  // piece is the whole container.
  bool held_whole() const noexcept { return pieces_.size() == 1 && pieces_[0].lent == nullptr; }

  Bytes own_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const void>> shared_;
  std::size_t size_ = 0;
};

}  // namespace zelkor::comm::compression
