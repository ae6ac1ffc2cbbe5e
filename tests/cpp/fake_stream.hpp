#pragma once
// An in-memory byte stream for StreamComm tests: the test feeds the bytes a
// peer would send and sees every write call the connection makes, and can
// make writes or flushes fail.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "comm/async_stream.hpp"
#include "comm/stream_comm.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"

namespace zelkor::test {

class FakeStream final : public comm::AsyncStream {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit FakeStream(runtime::Executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = runtime::unbounded_queue<std::optional<Bytes>>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Input side.
  void feed(Bytes bytes) { tx_.send_now(std::move(bytes)); }
  void end() { tx_.reset(); }

  // Output side: the bytes of each write call, and the number of flushes.
  std::vector<Bytes> writes;
  // How many writes each write_several call was handed.
  std::vector<std::size_t> several_calls;
  int flushes = 0;
  Bytes written() const {
    Bytes all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  // Failure injection: the write call with this index fails (or takes 0).
  std::optional<std::size_t> fail_write_at;
  bool write_zero = false;
  comm::StreamError write_error{0, "broken pipe"};
  std::optional<comm::StreamError> flush_error;
  // What write_now takes: nothing (the default, as a stream that must wait),
  // up to this many bytes (kept as one write), or this error.
  std::optional<std::size_t> takes_now;
  std::optional<comm::StreamError> now_error;
  // Whether flush can have work to do (false as over TCP).
  bool holds = true;
  bool holds_writes() const noexcept override { return holds; }

  comm::IoResult<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> w) override {
    if (now_error) return std::unexpected(*now_error);
    Bytes taken;
    for (auto piece : w) {
      const std::size_t n = std::min(piece.size(), takes_now.value_or(0) - taken.size());
      taken.insert(taken.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!taken.empty()) writes.push_back(taken);
    return taken.size();
  }

  runtime::Async<comm::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pending_.empty()) {
      auto next = co_await rx_.recv();
      if (!next) co_return std::size_t{0};
      if (!*next) co_return std::unexpected(comm::StreamError{0, "aborted", true});
      pending_.assign((*next)->begin(), (*next)->end());
    }
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  runtime::Async<comm::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (fail_write_at && *fail_write_at == writes.size()) {
      if (write_zero) co_return std::size_t{0};
      co_return std::unexpected(write_error);
    }
    writes.emplace_back(data.begin(), data.end());
    co_return data.size();
  }

  runtime::Async<comm::GatherResult> write_several(std::span<const std::span<const std::uint8_t>> w) override {
    several_calls.push_back(w.size());
    return AsyncStream::write_several(w);
  }

  runtime::Async<comm::IoResult<void>> flush() override {
    ++flushes;
    if (flush_error) co_return std::unexpected(*flush_error);
    co_return comm::IoResult<void>{};
  }

  runtime::Async<void> shutdown() override { co_return; }
  void cancel_read() override {
    if (tx_) tx_.send_now(std::nullopt);
  }
  runtime::Executor executor() override { return ex_; }

 private:
  runtime::Executor ex_;
  runtime::Sender<std::optional<Bytes>> tx_;
  runtime::Receiver<std::optional<Bytes>> rx_;
  std::deque<std::uint8_t> pending_;
};

// A StreamComm over a fresh FakeStream on the calling task's loop.
struct FakeConn {
  std::shared_ptr<FakeStream> stream;
  std::unique_ptr<comm::StreamComm> comm;
};

inline runtime::Async<FakeConn> make_conn() {
  auto stream = std::make_shared<FakeStream>(co_await boost::asio::this_coro::executor);
  auto comm = std::make_unique<comm::StreamComm>(stream);
  co_return FakeConn{stream, std::move(comm)};
}

}  // namespace zelkor::test
