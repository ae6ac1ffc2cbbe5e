/*
 * Turns batches of messages into a list of memory stretches for one gathered write. append() sizes
 * the messages, then encodes those below kOwnBlockFrameBytes back to back in small_ and gives each
 * larger one a heap block, while order_ records the message order across both. writes() resolves
 * order_ into spans, and append_to() copies those into a flat buffer. Drop the spans before the
 * next append(), which may reallocate small_.
 */
#include "comm/framing/framed_batches.hpp"

#include <algorithm>
#include <utility>

#include "comm/framing/frames.hpp"

namespace zelkor::comm::framing {

// Held through unique_ptr so that its address stays put when own_ grows: order_ points at blocks,
// and body may point into encoding.
struct FramedBatches::OwnBlock {
  std::array<std::uint8_t, 5> head{};
  core::Bytes encoding;
  // May lend from `encoding`, which therefore never changes.
  compression::WireContainer body;
};

// Defined here because destroying a unique_ptr<OwnBlock> needs the complete type.
FramedBatches::FramedBatches() = default;
FramedBatches::~FramedBatches() = default;
FramedBatches::FramedBatches(FramedBatches&&) noexcept = default;
FramedBatches& FramedBatches::operator=(FramedBatches&&) noexcept = default;

CommResult<void> FramedBatches::append(std::span<const core::Message> messages) {
  const std::size_t small_before = small_.size();
  const std::size_t own_before = own_.size();
  const std::size_t order_before = order_.size();
  const std::size_t frames_before = frames_;
  const std::size_t size_before = size_;
  // Blocks and the stretches that point at them go together, so order_ keeps no dangling pointer.
  auto undo = [&] {
    small_.resize(small_before);
    own_.resize(own_before);
    order_.resize(order_before);
    frames_ = frames_before;
    size_ = size_before;
  };
  // Room for the small frames at once (type byte, length, body each): one
  // allocation for the batch, not one per header and body.
  // Each message's size is worked out once: it walks the whole message.
  boost::container::small_vector<std::size_t, 16> sizes;
  sizes.reserve(messages.size());
  std::size_t small_bytes = 0;
  for (const core::Message& message : messages) {
    const std::size_t encoded = core::encoded_size(message);
    sizes.push_back(encoded);
    if (encoded < kOwnBlockFrameBytes) small_bytes += 5 + encoded;
  }
  // Doubling keeps growth geometric over many appends: with 900 of 1000 bytes used and 300 more
  // needed, 2000 are reserved, not 1200.
  if (small_.size() + small_bytes > small_.capacity()) {
    small_.reserve(std::max(small_.size() + small_bytes, 2 * small_.capacity()));
  }
  std::size_t run_start = small_.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const core::Message& message = messages[i];
    const std::size_t encoded = sizes[i];
    if (encoded < kOwnBlockFrameBytes) {
      auto ok = append_frame(message, encoded, small_);
      if (!ok) {
        undo();
        return ok;
      }
    } else {
      // Closes the pending run first to keep message order: small, small, large, small becomes
      // three stretches.
      cover_small(run_start);
      auto ok = append_own_block(message, encoded);
      if (!ok) {
        undo();
        return ok;
      }
      run_start = small_.size();
    }
    ++frames_;
  }
  cover_small(run_start);
  return {};
}

void FramedBatches::cover_small(std::size_t from) {
  if (from == small_.size()) return;
  // Offsets, not pointers, because a later append may move small_.
  order_.push_back(Stretch{from, small_.size(), nullptr});
  size_ += small_.size() - from;
}

CommResult<void> FramedBatches::append_own_block(const core::Message& message, std::size_t encoded) {
  auto block = std::make_unique<OwnBlock>();
  block->encoding.reserve(encoded);
  message.serialize(block->encoding);
  block->body = compress_frame_body_lent(block->encoding);
  if (block->body.size() > kMaxBodyField) return comm_fail(frame_body_too_large(block->body.size()));
  block->head[0] = static_cast<std::uint8_t>(FrameType::CompressedMessage);
  store_u32be(block->head.data() + 1, static_cast<std::uint32_t>(block->body.size()));
  size_ += block->head.size() + block->body.size();
  order_.push_back(Stretch{0, 0, block.get()});
  own_.push_back(std::move(block));
  return {};
}

FramedBatches::Writes FramedBatches::writes() const {
  Writes out;
  // order_ already has one entry per own block, so this leaves room for its header and two pieces.
  out.reserve(order_.size() + own_.size() * 2);
  for (const Stretch& s : order_) {
    if (!s.own) {
      out.emplace_back(small_.data() + s.begin, s.end - s.begin);
      continue;
    }
    out.emplace_back(s.own->head);
    for (const auto piece : s.own->body.pieces()) out.push_back(piece);
  }
  return out;
}

void FramedBatches::append_to(core::Bytes& out) const {
  out.reserve(out.size() + size_);
  for (const auto piece : writes()) out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace zelkor::comm::framing
