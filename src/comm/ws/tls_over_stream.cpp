/*
 * Runs TLS over any AsyncStream and gives the result back as another AsyncStream. Asio's TLS
 * stream needs an Asio-style layer below it, so StreamLayer turns each of its reads and writes
 * into a coroutine task on the stream underneath. Error texts cannot pass through the TLS engine
 * as codes, so they wait in a Failures object shared by both layers. The two functions at the end
 * finish the handshake before they hand out a stream.
 */
#include "comm/ws/tls_over_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <type_traits>
#include <vector>

#include "comm/asio_stream.hpp"
#include "comm/tls/peer_checks.hpp"

namespace zelkor::comm::ws {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Async;

namespace {

// Stands for a failure of the stream underneath; its text is kept aside,
// since an error code cannot carry it through the TLS engine.
class UnderneathCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zelkor.underneath"; }
  std::string message(int) const override { return "the stream underneath failed"; }
};

// Categories like this one compare by address, so a single shared instance is needed for two such
// error codes to be equal.
const boost::system::error_category& underneath_category() {
  static const UnderneathCategory category;
  return category;
}

// The value is 1 because an error code of 0 reads as success.
error_code underneath_failed() { return {1, underneath_category()}; }

// The texts of the last failed read and write underneath.
struct Failures {
  // Kept apart because a read and a write can be under way together, and one's failure must not
  // replace the other's text.
  std::string read;
  std::string write;
};

// The two arguments of an Asio completion handler as one value, since a coroutine returns only
// one.
struct Outcome {
  error_code ec;
  std::size_t n = 0;
};

Outcome failed(const StreamError& error, std::string& text) {
  if (error.aborted) return {asio::error::operation_aborted, 0};
  text = error.text;
  return {underneath_failed(), 0};
}

// Takes the shared pointers by value, so the stream and the texts live until the task ends, even
// if the TLS stream is gone by then.
Async<Outcome> read_under(std::shared_ptr<AsyncStream> under, std::shared_ptr<Failures> failures,
                          asio::mutable_buffer buffer) {
  // An empty buffer succeeds at once; further down, zero bytes would be taken for the end of the
  // stream.
  if (buffer.size() == 0) co_return Outcome{};
  // A cancellation that came before this task started is not lost.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return Outcome{asio::error::operation_aborted, 0};
  }
  IoResult<std::size_t> n;
  // A thrown system_error keeps its code this way; if it left the task, complete_from would report
  // it as no_memory.
  try {
    n = co_await under->read_some(std::span(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  } catch (const boost::system::system_error& error) {
    co_return Outcome{error.code(), 0};
  }
  if (!n) co_return failed(n.error(), failures->read);
  // AsyncStream tells the end by zero bytes, Asio by the eof error.
  if (*n == 0) co_return Outcome{asio::error::eof, 0};
  co_return Outcome{{}, *n};
}

Async<Outcome> write_under(std::shared_ptr<AsyncStream> under, std::shared_ptr<Failures> failures,
                           asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return Outcome{};
  IoResult<std::size_t> n;
  try {
    n = co_await under->write_some(std::span(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
  } catch (const boost::system::system_error& error) {
    co_return Outcome{error.code(), 0};
  }
  if (!n) co_return failed(n.error(), failures->write);
  // May be fewer bytes than the buffer holds, as a write_some allows; the layer above continues
  // from this count.
  co_return Outcome{{}, *n};
}

// Runs `op` as a task of its own and completes `handler` with its outcome;
// the handler's cancellation reaches the task.
template <class Handler>
void complete_from(runtime::Executor ex, Async<Outcome> op, Handler handler) {
  // Read before the handler is moved into the lambda below, after which its slot could no longer
  // be asked for.
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e, Outcome out) mutable {
                   // Only the task's own start can throw (out of memory).
                   if (e) out = {asio::error::no_memory, 0};
                   std::move(h)(out.ec, out.n);
                 }));
}

// A read_some or write_some may serve part of a sequence, so one buffer is enough. Empty ones are
// passed over, as zero bytes would look like no progress: sizes 0, 5, 7 give the buffer of 5. If
// all are empty the result is an empty buffer, which the tasks complete at once.
template <class Buffers>
auto first_buffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    if (it->size() > 0) return *it;
  }
  return std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>();
}

// An AsyncStream as the Asio stream the TLS engine runs on.
class StreamLayer {
 public:
  using executor_type = runtime::Executor;
  using lowest_layer_type = StreamLayer;

  StreamLayer(std::shared_ptr<AsyncStream> under, std::shared_ptr<Failures> failures)
      : under_(std::move(under)), failures_(std::move(failures)) {}

  executor_type get_executor() { return under_->executor(); }
  // Asio's TLS stream asks its next layer for the lowest one; the chain ends here, as an
  // AsyncStream is not an Asio layer.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // The lambda runs when the operation is started and gives the task its own copies of the shared
  // pointers. The buffer is copied only as a pointer and size, so its memory must stay valid until
  // the handler is called.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          complete_from(under_->executor(), read_under(under_, failures_, buffer), std::move(handler));
        },
        token, asio::mutable_buffer(first_buffer(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          complete_from(under_->executor(), write_under(under_, failures_, buffer), std::move(handler));
        },
        token, asio::const_buffer(first_buffer(buffers)));
  }

  AsyncStream& under() { return *under_; }
  const AsyncStream& under() const { return *under_; }

 private:
  std::shared_ptr<AsyncStream> under_;
  std::shared_ptr<Failures> failures_;
};

using TlsLayer = asio::ssl::stream<StreamLayer>;

// The encrypted side of the pair: callers read and write plain bytes here, and tls_ exchanges
// records with the stream underneath. A handshake must succeed before the other operations are
// used, which the functions below see to.
class TlsStream final : public AsyncStream {
 public:
  TlsStream(std::shared_ptr<AsyncStream> under, asio::ssl::context& context)
      : failures_(std::make_shared<Failures>()), tls_(StreamLayer(std::move(under), failures_), context) {}

  SSL* native_handle() { return tls_.native_handle(); }

  // The handshake's error text, empty on success.
  Async<std::string> handshake(asio::ssl::stream_base::handshake_type side) {
    auto [ec] = co_await tls_.async_handshake(side, asio::as_tuple(asio::use_awaitable));
    // A cancellation leaves as an exception, so that it is not mistaken for a refusal by the peer,
    // which comes back as text.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (!ec) co_return std::string();
    // A handshake both reads and writes, and the code does not say which of them failed: the read
    // text is preferred, and the write text used when there is none.
    if (ec == underneath_failed()) co_return failures_->read.empty() ? failures_->write : failures_->read;
    co_return tls::handshake_error_text(ec, tls_.native_handle());
  }

  // The read listens to read_cancel_ alone, which is raised both by the caller's cancellation,
  // passed on through the outer slot, and by cancel_read(). Writes are not bound to that signal
  // and go on.
  Async<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto state = co_await asio::this_coro::cancellation_state;
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([this](asio::cancellation_type type) { read_cancel_.emit(type); });
    }
    auto [ec, n] = co_await tls_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    // Takes the forwarding lambda out again; it holds `this`, and a cancellation after this read
    // is not meant for it.
    if (outer.is_connected()) outer.clear();
    // An end of stream becomes zero bytes, the same convention read_under translates from.
    if (is_stream_end(ec)) co_return std::size_t{0};
    if (ec) co_return std::unexpected(error_of(ec, failures_->read));
    co_return n;
  }

  Async<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    // async_write repeats until all of `data` is taken or an error comes, so on success the count
    // equals data.size(). It counts plain bytes, not the larger records.
    auto [ec, n] =
        co_await asio::async_write(tls_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_of(ec, failures_->write));
    co_return n;
  }

  Async<GatherResult> write_all(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    // Only pointers and sizes are gathered, so the pieces must stay valid until the write has
    // ended.
    for (auto p : pieces) buffers.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(tls_, buffers, asio::as_tuple(asio::use_awaitable));
    GatherResult result;
    // Set on failure too, so the caller learns how many plain bytes were taken before the error.
    result.written = n;
    if (ec) result.error = error_of(ec, failures_->write);
    co_return result;
  }

  // Records carry no boundaries of the writes they were made from.
  Async<GatherResult> write_several(std::span<const std::span<const std::uint8_t>> writes) override {
    return write_all(writes);
  }

  // A finished write has already passed its records down, so only the stream underneath can still
  // hold bytes back.
  Async<IoResult<void>> flush() override { return tls_.next_layer().under().flush(); }

  // Ends the stream underneath (for WebSocket: its close frame), which the
  // peer reads as the end of the connection; no TLS closing alert is sent,
  // as none is awaited.
  Async<void> shutdown() override { return tls_.next_layer().under().shutdown(); }

  void cancel_read() override { read_cancel_.emit(asio::cancellation_type::terminal); }

  // Records go to the stream underneath, which counts them.
  std::uint64_t bytes_written() const noexcept override { return tls_.next_layer().under().bytes_written(); }

  runtime::Executor executor() override { return tls_.get_executor(); }

 private:
  static StreamError error_of(const error_code& ec, const std::string& underneath_text) {
    // The `false` says "not aborted": failed() has already sent cancellations another way, as
    // operation_aborted, and stream_error handles those.
    if (ec == underneath_failed()) return StreamError{0, underneath_text, false};
    return stream_error(ec);
  }

  // Declared before tls_ because members are initialised in this order and the constructor hands
  // failures_ to the layer inside tls_.
  std::shared_ptr<Failures> failures_;
  TlsLayer tls_;
  asio::cancellation_signal read_cancel_;
};

}  // namespace

// Connects as the client side. Failures come back as kConnectionLost with a text, while a
// cancelled handshake throws. The returned stream shares ownership of `under` through its
// StreamLayer.
Async<TlsOverStream> tls_client_over(std::shared_ptr<AsyncStream> under, asio::ssl::context& context,
                                     std::string server_name) {
  auto name = tls::server_name_of(server_name);
  if (!name) co_return core::fail(name.error().text(), core::ErrorCode::kConnectionLost);
  auto stream = std::make_shared<TlsStream>(std::move(under), context);
  // Has to come before the handshake, during which the name is sent and the server's certificate
  // is checked.
  if (!tls::expect_server_name(stream->native_handle(), *name)) {
    co_return core::fail("cannot set the server name " + server_name, core::ErrorCode::kConnectionLost);
  }
  auto failure = co_await stream->handshake(asio::ssl::stream_base::client);
  if (!failure.empty()) co_return core::fail(std::move(failure), core::ErrorCode::kConnectionLost);
  co_return stream;
}

// The server side has no name to expect; whether clients must show a certificate is up to
// `context`. Errors and cancellation come out as in tls_client_over.
Async<TlsOverStream> tls_server_over(std::shared_ptr<AsyncStream> under, asio::ssl::context& context) {
  auto stream = std::make_shared<TlsStream>(std::move(under), context);
  auto failure = co_await stream->handshake(asio::ssl::stream_base::server);
  if (!failure.empty()) co_return core::fail(std::move(failure), core::ErrorCode::kConnectionLost);
  co_return stream;
}

}  // namespace zelkor::comm::ws
