#pragma once
// The byte-level writes through which every frame goes out: labelled writes
// and flushes with their failure texts, and the process-wide byte totals of
// stream connections.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "comm/async_stream.hpp"
#include "comm/comm_error.hpp"

namespace zelkor::comm::framing {

// Bytes handed to and taken from the framing code by every stream
// connection of the process; the worker samples them for its byte rates.
inline std::atomic<std::uint64_t> STREAM_BYTES_READ{0};
inline std::atomic<std::uint64_t> STREAM_BYTES_WRITTEN{0};

// Whether a stream error means the system had no buffer space (ENOBUFS).
bool is_no_buffer_space(const StreamError& error);

struct LabelledBytes {
  std::span<const std::uint8_t> bytes;
  std::string_view label;
  // Further stretches of the same field, written after `bytes`: a field
  // that lies in pieces still counts, and fails, as one.
  std::span<const std::span<const std::uint8_t>> more = {};
  std::size_t size() const noexcept {
    std::size_t n = bytes.size();
    for (auto m : more) n += m.size();
    return n;
  }
};

// Writes the pieces in order as write_all_or_fail would one after another
// (same error texts, same byte totals), in as few system calls as the
// stream allows.
runtime::Async<CommResult<void>> write_pieces_or_fail(AsyncStream& stream,
                                                      std::span<const LabelledBytes> pieces);

// Makes the writes with the stream's write_several; byte totals and error
// texts as write_pieces_or_fail with each write a piece under `label`.
runtime::Async<CommResult<void>> write_several_or_fail(AsyncStream& stream,
                                                       std::span<const std::span<const std::uint8_t>> writes,
                                                       std::string_view label);

// The start of write_several_or_fail that needs no wait: hands the stream
// what it takes of `writes` at once (AsyncStream::write_now) and narrows
// `writes` to what is still to be written (the first of them cut where the
// stream stopped). Byte totals and error texts as write_several_or_fail.
CommResult<void> write_several_now(AsyncStream& stream, std::span<std::span<const std::uint8_t>>& writes,
                                   std::string_view label);

runtime::Async<CommResult<void>> write_all_or_fail(AsyncStream& stream,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view label);
runtime::Async<CommResult<void>> flush_or_fail(AsyncStream& stream, std::string_view label);

}  // namespace zelkor::comm::framing
