#pragma once
// AsyncStream: a byte stream that can be read, written, flushed and shut
// down; the framed connection (StreamComm) uses nothing else of it. TCP, TLS
// and WebSocket streams implement it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>

#include "runtime/async.hpp"

namespace zelkor::comm {

// A failed stream operation: the operating system's error number when there
// is one (0 otherwise) and the error's text.
struct StreamError {
  int os_code = 0;
  std::string text;
  // Set when the operation ended because it was cancelled.
  bool aborted = false;
};

template <class T>
using IoResult = std::expected<T, StreamError>;

// How far a write of several pieces got: all of it, or `written` bytes
// before `error`.
struct GatherResult {
  std::size_t written = 0;
  std::optional<StreamError> error;
};

class AsyncStream {
 public:
  virtual ~AsyncStream();

  // Reads at least one byte into `buffer`; 0 means the stream has ended.
  virtual runtime::Async<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes some of `data` (0 only when the stream takes nothing).
  virtual runtime::Async<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Writes every piece in order. The default writes them one by one; a
  // stream may hand them to the system in one call.
  virtual runtime::Async<GatherResult> write_all(std::span<const std::span<const std::uint8_t>> pieces);
  // Makes the writes in order, each as write_all of it alone would put it on
  // the wire (the default does just that, so a stream with message
  // boundaries keeps one per write); a stream without boundaries may hand
  // them all to the system in one call.
  virtual runtime::Async<GatherResult> write_several(std::span<const std::span<const std::uint8_t>> writes);
  // Hands the system as much of `writes` as it takes without waiting, as
  // write_several would put it on the wire: the bytes taken (all, some or
  // none) or the error. A stream that cannot write without waiting, or that
  // keeps boundaries between writes, takes none (the default); the caller
  // then writes the rest with write_several. A small send on an idle
  // connection is then one system call, with no operation of the loop.
  virtual IoResult<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> writes) {
    return std::size_t{0};
  }
  // Pushes out what the stream layer still holds (nothing to do for TCP).
  virtual runtime::Async<IoResult<void>> flush() = 0;
  // Whether flush() can have anything to do; false lets a send skip it.
  virtual bool holds_writes() const noexcept { return true; }
  virtual runtime::Async<void> shutdown() = 0;
  // Ends a pending read_some with an aborted error, leaving writes alone.
  // Called on the stream's executor.
  virtual void cancel_read() = 0;
  virtual runtime::Executor executor() = 0;

  // Bytes handed on to the layer below so far, counted as a write goes and
  // not only when it completes: it tells a send that moves slowly from one
  // that has stopped. Read on the stream's executor.
  virtual std::uint64_t bytes_written() const noexcept { return written_; }

 protected:
  void add_written(std::uint64_t n) noexcept { written_ += n; }

 private:
  std::uint64_t written_ = 0;
};

}  // namespace zelkor::comm
