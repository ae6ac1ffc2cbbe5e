/*
 * Keeps a byte sequence as an ordered list of pieces, each either a range of own_ or a pointer to
 * lent memory. Own pieces store offsets, not pointers, so they stay right when own_ reallocates or
 * the container is copied.
 */
#include "comm/compression/wire_container.hpp"

#include <algorithm>

#include "comm/compression/fresh_pages.hpp"

namespace zelkor::comm::compression {

WireContainer::WireContainer(Bytes bytes) : own_(std::move(bytes)), size_(own_.size()) {
  // Empty blocks make no piece, here or in the append functions.
  if (size_ != 0) pieces_.push_back(Piece{nullptr, 0, size_});
}

std::vector<ByteView> WireContainer::pieces() const {
  std::vector<ByteView> out;
  out.reserve(pieces_.size());
  for (const auto& p : pieces_) out.push_back(view(p));
  return out;
}

Bytes WireContainer::flatten() && {
  if (held_whole()) {
    // Once own_ is moved out, pieces_ and size_ describe bytes that are gone, so the container is
    // reset before returning.
    Bytes out = std::move(own_);
    *this = WireContainer();
    return out;
  }
  // Inside the method *this is an lvalue, so this calls the const& overload and does not recurse.
  return flatten();
}

Bytes WireContainer::flatten() const& {
  if (held_whole()) return own_;
  Bytes out;
  out.reserve(size_);
  populate(out.data(), size_);
  for (const auto& p : pieces_) append_bytes(out, view(p));
  return out;
}

Bytes WireContainer::head(std::size_t n) const {
  Bytes out;
  for (const auto& p : pieces_) {
    if (out.size() >= n) break;
    const ByteView v = view(p).first(std::min(p.len, n - out.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

bool WireContainer::lends_from(ByteView data) const noexcept {
  const auto* begin = data.data();
  const auto* end = begin + data.size();
  return std::any_of(pieces_.begin(), pieces_.end(),
                     [&](const Piece& p) { return p.lent != nullptr && p.lent >= begin && p.lent < end; });
}

void WireContainer::append_own(ByteView bytes) {
  if (bytes.empty()) return;
  // A stretch that follows the previous own one joins it.
  if (!pieces_.empty() && pieces_.back().lent == nullptr &&
      pieces_.back().offset + pieces_.back().len == own_.size()) {
    pieces_.back().len += bytes.size();
  } else {
    // The offset is the size of own_ before the bytes are added, so append_bytes must come after.
    pieces_.push_back(Piece{nullptr, own_.size(), bytes.size()});
  }
  append_bytes(own_, bytes);
  size_ += bytes.size();
}

void WireContainer::append_lent(ByteView bytes) {
  if (bytes.empty()) return;
  pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
  size_ += bytes.size();
}

void WireContainer::append(WireContainer other) {
  for (const auto& p : other.pieces_) {
    if (p.lent) {
      append_lent(other.view(p));
    } else {
      // Own bytes are copied because the block of other dies with it; lent pieces keep their
      // pointers.
      append_own(other.view(p));
    }
  }
  for (auto& block : other.shared_) shared_.push_back(std::move(block));
}

}  // namespace zelkor::comm::compression
