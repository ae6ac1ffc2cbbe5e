#pragma once
// Drives a FrameDecoder over bytes cut into pieces, as a stream reader
// would, and keeps what comes out in a form that compares: the frames in
// order, then the error that stopped them, if any.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "comm/framing/frame_decoder.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::test {

// One outcome of the decoder: a message, a data frame (holding its
// in-flight share), or an error.
using DecodedItem = std::variant<core::Message, comm::framing::DecodedDataFrame, comm::CommError>;

inline bool same_frame(const comm::CompressedReceiveData& a, const comm::CompressedReceiveData& b) {
  if (a.target != b.target || a.source != b.source || a.send_start_ns != b.send_start_ns ||
      a.write_start_ns != b.write_start_ns || a.keys.size() != b.keys.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    const auto& x = a.keys[i];
    const auto& y = b.keys[i];
    if (x.key != y.key || x.header != y.header || x.nbytes != y.nbytes || x.buffers != y.buffers) return false;
  }
  return true;
}

inline bool same_item(const DecodedItem& a, const DecodedItem& b) {
  if (a.index() != b.index()) return false;
  // Messages compare by their encoding: a NaN they carry is not equal to
  // itself, but encodes to the same bytes.
  if (const auto* m = std::get_if<core::Message>(&a)) {
    return core::encode_message(*m) == core::encode_message(std::get<core::Message>(b));
  }
  if (const auto* e = std::get_if<comm::CommError>(&a)) return *e == std::get<comm::CommError>(b);
  const auto& x = std::get<comm::framing::DecodedDataFrame>(a);
  const auto& y = std::get<comm::framing::DecodedDataFrame>(b);
  return x.share.total() == y.share.total() && same_frame(x.frame, y.frame);
}

inline bool same_items(const std::vector<DecodedItem>& a, const std::vector<DecodedItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_item);
}

// Feeds `bytes` to `decoder` in pieces ending at `cuts` (ascending offsets;
// the last piece runs to the end). With `direct`, the bytes of a field go
// straight into room() whenever the decoder offers some, as a reader does
// with a large field.
inline std::vector<DecodedItem> decode_in_pieces(comm::framing::FrameDecoder& decoder,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::span<const std::size_t> cuts, bool direct) {
  std::vector<DecodedItem> items;
  std::size_t at = 0;
  for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
    const std::size_t end = piece < cuts.size() ? cuts[piece] : bytes.size();
    while (at < end) {
      comm::framing::FrameDecoder::Progress step;
      auto room = direct ? decoder.room() : comm::CommResult<std::span<std::uint8_t>>{};
      if (!room) {
        items.emplace_back(room.error());
        return items;
      }
      if (!room->empty()) {
        const std::size_t n = std::min(room->size(), end - at);
        std::memcpy(room->data(), bytes.data() + at, n);
        step = decoder.commit(n);
      } else {
        step = decoder.feed(bytes.subspan(at, end - at));
      }
      at += step.consumed;
      if (!step.outcome) continue;
      if (!*step.outcome) {
        items.emplace_back(step.outcome->error());
        return items;
      }
      std::visit([&](auto& frame) { items.emplace_back(std::move(frame)); }, **step.outcome);
    }
  }
  return items;
}

}  // namespace zelkor::test
