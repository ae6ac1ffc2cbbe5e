#pragma once
// The byte-level operations through which every frame is written and read:
// labelled writes and flushes with their failure texts, exact reads that a
// close interrupts, and the process-wide byte totals they keep.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "comm/async_stream.hpp"
#include "comm/comm_error.hpp"
#include "comm/receive_buffer.hpp"

namespace zelkor::comm {

// Bytes handed to and taken from the framing code by every stream
// connection of the process; the worker samples them for its byte rates.
inline std::atomic<std::uint64_t> STREAM_BYTES_READ{0};
inline std::atomic<std::uint64_t> STREAM_BYTES_WRITTEN{0};

inline constexpr std::size_t kReadBufferSize = 262144;

// The read side of a stream connection: a buffer over the stream.
struct BufferedReader {
  explicit BufferedReader(std::shared_ptr<AsyncStream> s)
      : stream(std::move(s)), buffer(kReadBufferSize) {}
  std::size_t buffered() const noexcept { return end - pos; }

  std::shared_ptr<AsyncStream> stream;
  std::vector<std::uint8_t> buffer;
  std::size_t pos = 0;
  std::size_t end = 0;
};

namespace tcp {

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

runtime::Async<CommResult<void>> write_all_or_fail(AsyncStream& stream,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view label);
runtime::Async<CommResult<void>> flush_or_fail(AsyncStream& stream, std::string_view label);

// Fills `dest` from the reader unless the connection is closed first
// (ChannelClosed). The end of the stream is Io "early eof". A cancelled read
// rethrows the cancellation.
runtime::Async<CommResult<void>> read_exact_or_closed(BufferedReader& reader,
                                                      std::span<std::uint8_t> dest,
                                                      const std::atomic<bool>& closed);

// Reads `len` bytes into `out` (replacing its contents), growing it as the
// bytes arrive rather than trusting the announced length for allocation.
// Memory that cannot be had fails the read with Serialization.
runtime::Async<CommResult<void>> read_growing(BufferedReader& reader, ReceiveBuffer& out,
                                              std::uint64_t len, const std::atomic<bool>& closed);

}  // namespace tcp
}  // namespace zelkor::comm
