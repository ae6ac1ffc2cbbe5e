// Feeds arbitrary bytes, cut into pieces, to a stream connection and
// receives until the stream ends or a frame fails. Malformed frames must
// give an error, never a crash or an allocation the input cannot justify;
// every data frame received adds its keys' sizes to the in-flight byte
// count, and one that fails gives back what it added.
//
// Layout: a mode byte (0 recv, 1 recv_batch, 2 recv_raw), a piece length
// byte, then the bytes of the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "comm/data_frame.hpp"
#include "comm/stream_comm.hpp"
#include "core/base/arith.hpp"
#include "fake_stream.hpp"
#include "runtime/event_loop.hpp"

using namespace zelkor;
using namespace zelkor::comm;

namespace {

// What a data frame's keys add to the in-flight count.
template <class Keys>
std::int64_t share_of(const Keys& keys) {
  std::int64_t total = 0;
  for (const auto& k : keys) {
    if (k.nbytes >= 1) total = core::scheduler::sat_add(total, k.nbytes);
  }
  return total;
}

std::int64_t share_of(const Message& m) {
  const auto* w = std::get_if<core::ToWorker>(&m);
  const auto* d = w ? std::get_if<core::to_worker::ReceiveData>(&w->msg) : nullptr;
  return d ? share_of(d->keys) : 0;
}

// What a receive added to the in-flight count, taken off again as the
// worker would once it has the values.
std::int64_t take_up() { return inbound_in_flight_bytes.exchange(0); }

runtime::Async<void> receive_all(std::uint8_t mode, std::size_t piece, const std::uint8_t* data,
                                 std::size_t size) {
  auto stream = std::make_shared<test::FakeStream>(co_await boost::asio::this_coro::executor);
  StreamComm comm(stream, StreamCommSettings{std::uint64_t{1} << 22});
  for (std::size_t at = 0; at < size; at += piece) {
    stream->feed(test::FakeStream::Bytes(data + at, data + std::min(size, at + piece)));
  }
  stream->end();
  for (;;) {
    // A message frame adds nothing; a data frame its keys' sizes.
    if (mode == 1) {
      auto batch = co_await comm.recv_batch(8);
      if (!batch) break;
      if (batch->empty()) std::abort();
      (void)take_up();
    } else if (mode == 2) {
      auto raw = co_await comm.recv_raw();
      if (!raw) break;
      const auto* frame = std::get_if<CompressedReceiveData>(&*raw);
      if (take_up() != (frame ? share_of(frame->keys) : 0)) std::abort();
    } else {
      auto m = co_await comm.recv();
      if (!m) break;
      const std::int64_t added = take_up();
      if (added != 0 && added != share_of(*m)) std::abort();
    }
  }
  // The receive that failed gave back whatever it had added.
  if (inbound_in_flight_bytes.load() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::size_t piece = data[1] == 0 ? 256 : data[1];
  // Nothing else receives in this process: the count starts from 0.
  inbound_in_flight_bytes = 0;
  runtime::EventLoop loop;
  loop.block_on(receive_all(mode, piece, data + 2, size - 2));
  return 0;
}
