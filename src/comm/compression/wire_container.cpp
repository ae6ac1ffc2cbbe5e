#include "comm/compression/wire_container.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "comm/compression/containers.hpp"
#include "comm/compression/fresh_pages.hpp"
#include "comm/compression/settings.hpp"

namespace zelkor::comm::compression {

WireContainer::WireContainer(Bytes bytes) : own_(std::move(bytes)), size_(own_.size()) {
  if (size_ != 0) pieces_.push_back(Piece{nullptr, 0, size_});
}

std::vector<ByteView> WireContainer::pieces() const {
  std::vector<ByteView> out;
  out.reserve(pieces_.size());
  for (const auto& p : pieces_) out.push_back(view(p));
  return out;
}

Bytes WireContainer::flatten() && {
  if (pieces_.size() == 1 && pieces_[0].lent == nullptr && own_.size() == size_) {
    Bytes out = std::move(own_);
    *this = WireContainer();
    return out;
  }
  return flatten();
}

Bytes WireContainer::flatten() const& {
  if (pieces_.size() == 1 && pieces_[0].lent == nullptr && own_.size() == size_) return own_;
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
      append_own(other.view(p));
    }
  }
  for (auto& block : other.shared_) shared_.push_back(std::move(block));
}

WireContainer raw_lent(ByteView data) {
  WireContainer out;
  Bytes header;
  header.reserve(kRawHeaderLen);
  append_bytes(header, raw_magic());
  append_u64le(header, data.size());
  append_u32le(header, static_cast<std::uint32_t>(crc32_z(0L, data.data(), data.size())));
  out.append_own(header);
  out.append_lent(data);
  return out;
}

std::optional<WireContainer> lz4_literal_lent(ByteView data, std::size_t chunk_size) {
  chunk_size = std::clamp<std::size_t>(chunk_size, 1, kMaxChunkSize);
  const std::size_t count = data.size() / chunk_size + (data.size() % chunk_size != 0);
  if (data.size() <= chunk_size || count > kMaxLz4Chunks) return std::nullopt;
  WireContainer out;
  Bytes header;
  append_u32le(header, static_cast<std::uint32_t>(count));
  out.append_own(header);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView chunk = data.subspan(i * chunk_size, std::min(chunk_size, data.size() - i * chunk_size));
    const Bytes token = literal_run_header(chunk.size());
    const std::size_t len = chunk.size();
    header.clear();
    append_u32le(header, static_cast<std::uint32_t>(4 + token.size() + len));  // record length
    append_u32le(header, static_cast<std::uint32_t>(len));                     // decoded length
    append_bytes(header, token);
    out.append_own(header);
    out.append_lent(chunk);
  }
  return out;
}

}  // namespace zelkor::comm::compression
