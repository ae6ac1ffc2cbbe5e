#pragma once
// FramedBatches: the frames of one or more batches of messages as the
// stretches of memory they are written from, in one gathered write. Small
// frames are encoded back to back into one block. A message whose encoding
// is large gets a block of its own, allocated at its exact size, and its
// compression container lends from that block wherever it can (a RAW
// container; incompressible bytes as LZ4 literal runs): a large value is
// copied once on its way out, not three times (batch block, its growth,
// the container), and the messages may be dropped once they are framed.
// The bytes are those frame_batch appends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "comm/comm_error.hpp"
#include "comm/compression/wire_container.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::comm::framing {

// Encodings from this size on are framed in a block of their own.
inline constexpr std::size_t kOwnBlockFrameBytes = std::size_t{1} << 20;

class FramedBatches {
 public:
  // A batch of small frames is one stretch: held inline.
  using Writes = boost::container::small_vector<std::span<const std::uint8_t>, 4>;

  FramedBatches();
  ~FramedBatches();
  FramedBatches(FramedBatches&&) noexcept;
  FramedBatches& operator=(FramedBatches&&) noexcept;

  // Appends one frame per message; a body the length field cannot hold is
  // an error, and then nothing of `messages` is kept.
  CommResult<void> append(std::span<const core::Message> messages);
  // Frames so far.
  std::size_t frames() const noexcept { return frames_; }
  std::size_t size() const noexcept { return size_; }
  // The stretches in order, valid while this object lives unchanged: the
  // small frames of one append in one stretch, each large frame as its
  // header and its container's pieces.
  Writes writes() const;
  // The same bytes appended to `out`.
  void append_to(core::Bytes& out) const;

 private:
  struct OwnBlock;
  // Bytes [begin, end) of small_, or one own block when own is set.
  struct Stretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    const OwnBlock* own = nullptr;
  };

  CommResult<void> append_own_block(const core::Message& message, std::size_t encoded);
  void cover_small(std::size_t from);

  core::Bytes small_;
  std::vector<std::unique_ptr<OwnBlock>> own_;
  boost::container::small_vector<Stretch, 2> order_;
  std::size_t frames_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelkor::comm::framing
