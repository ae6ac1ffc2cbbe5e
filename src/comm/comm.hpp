#pragma once
// The three interfaces that hide a carrier: a Transport makes listeners and
// outgoing connections for one kind of address, a Listener yields the
// incoming connections of one bound address, and a Comm is one two-way
// connection that sends and receives whole messages.
//
// A Comm is shared by reference between tasks: one task may receive while
// another sends. Every operation but close is asynchronous.
//
// close ends this end of the connection, alike on every transport:
// - it returns at once, never fails, and only its first call does anything;
// - a receive waiting for a message ends with ChannelClosed, and every
//   receive begun afterwards fails with ChannelClosed, even while messages
//   are still queued or buffered (they are dropped);
// - every send begun afterwards fails with ChannelClosed; a send already
//   under way is not cut short: it completes or fails with ChannelClosed,
//   so the peer never sees half a message;
// - the peer receives what was sent before, then its receives fail
//   (ChannelClosed in process, an Io error over a byte stream), and its
//   sends fail, over a byte stream possibly only after a few that seemed
//   to succeed.
// Dropping an end does to its peer what close does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "comm/comm_error.hpp"
#include "comm/receive_buffer.hpp"
#include "core/wire/messages/message.hpp"
#include "runtime/async.hpp"

namespace zelkor::comm {

using runtime::Async;
using core::Message;

// One key of a received data frame, its buffers still compression containers.
struct KeyData {
  core::TaskKey key;
  core::Bytes header;
  std::int64_t nbytes = 0;
  std::vector<ReceiveBuffer> buffers;
  std::uint64_t run = 0;
};

// A received data frame before decompression.
struct CompressedReceiveData {
  std::vector<KeyData> keys;
  std::string target;
  std::string source;
  std::uint64_t send_start_ns = 0;
  std::uint64_t write_start_ns = 0;
  std::uint64_t read_end_ns = 0;
};

// A message frame read whole whose body did not decode (a text field not
// UTF-8, say). The connection is still in step: its reader may answer the
// message and read on. `partial` holds the fields read before the failing
// one.
struct UnreadableMessage {
  Message partial;
  CommError error;
};

// What recv_raw yields: a decoded message, a data frame left compressed, or
// a message frame that did not decode.
using RawMessage = std::variant<Message, CompressedReceiveData, UnreadableMessage>;

// The sending side's compressed buffers of a transfer (see data_frame.hpp).
struct PreCompressedReceiveData;

// One key of an outgoing transfer: only the key, the value's header and
// nbytes are read by send_precompressed.
using OutgoingKey = core::to_worker::ReceivedValue;

struct WriteTimes {
  std::uint64_t write_start_ns = 0;
  std::uint64_t write_end_ns = 0;
};

// A batch send begun without waiting: finished already (its outcome), or
// still writing (the rest of it, to be awaited).
struct SendStart {
  std::optional<CommResult<void>> done;
  Async<CommResult<void>> rest;
};

class Comm {
 public:
  virtual ~Comm();

  virtual Async<CommResult<void>> send(Message message) = 0;
  // The next message; data frames arrive decompressed.
  virtual Async<CommResult<Message>> recv() = 0;
  virtual Async<CommResult<void>> send_batch(std::vector<Message> messages) = 0;
  // send_batch begun at once: a batch the transport takes whole without
  // waiting (a small send on an idle connection) is done on return, with no
  // coroutine; otherwise `rest` writes what is left. The peer sees the same
  // bytes either way. The default leaves it all to send_batch.
  virtual SendStart start_send_batch(std::vector<Message> messages) {
    return SendStart{std::nullopt, send_batch(std::move(messages))};
  }
  // Sends the batches in order, each exactly as send_batch would (the peer
  // sees the same frames, the same bytes), in as few writes as the transport
  // allows. A failure stands for every batch of the call: none of them may
  // be taken as sent. The default sends them one by one and stops at the
  // first failure.
  virtual Async<CommResult<void>> send_batches(std::vector<std::vector<Message>> batches);
  // At least one message, at most max (exactly one for max 0), without
  // waiting for more than the first.
  virtual Async<CommResult<std::vector<Message>>> recv_batch(std::size_t max) = 0;
  // Synchronous; never fails; callable from any thread (see above).
  virtual void close() = 0;
  // The next message, a data frame still compressed, or a message frame
  // that did not decode (the other receives fail on that, and the
  // connection stays broken). The default wraps recv.
  virtual Async<CommResult<RawMessage>> recv_raw();
  // As recv_raw when the bytes already read hold the whole next frame (a
  // failure to decode it included): taken at once, without a wait. Nothing
  // when more has to be read, or while another receive reads; the default
  // never has one.
  virtual std::optional<CommResult<RawMessage>> recv_raw_buffered() { return std::nullopt; }
  // A worker-to-worker transfer whose buffers were compressed beforehand:
  // entry i of pre's containers holds key i's containers. The default decodes
  // them and sends the rebuilt ReceiveData with send.
  virtual Async<CommResult<WriteTimes>> send_precompressed(std::string target,
                                                           std::span<const OutgoingKey> keys,
                                                           std::string from_worker,
                                                           std::uint64_t send_start_ns,
                                                           const PreCompressedReceiveData& pre);
  // Waits for the connection's first message and keeps it for the next
  // receive, which takes it at once. Over a byte stream, a first frame that
  // announces more than `max_bytes` fails it (and breaks the connection) as
  // soon as its length is read, its body never buffered, and reading it
  // takes no large buffer. For the server's side of a connection, before it
  // is served; at most once, before any other receive. The default waits
  // for nothing.
  virtual Async<CommResult<void>> read_first_message(std::uint64_t max_bytes);
  // Bytes written to the transport so far, moving while a long send makes
  // progress (a sender watching a stalled peer reads it on the connection's
  // executor). 0 where sends never wait on the peer (the in-process channel).
  virtual std::uint64_t bytes_written() const noexcept { return 0; }
};

// One connection taken from a listener. Plain TCP and in-process connections
// are ready at once; TLS and WebSocket ones still owe their handshake, which
// the accepting side runs in the connection's own task (establish, under a
// deadline), so a slow peer holds up no other admission.
class Incoming {
 public:
  virtual ~Incoming();
  virtual Async<CommResult<std::unique_ptr<Comm>>> establish() = 0;
  // The address the connection comes from, as the logs name it (a host,
  // without the port: a peer comes back from another one); empty where
  // there is none.
  virtual std::string peer_host() const { return {}; }
};

// Why accept_incoming gave no connection. A transient failure (out of file
// descriptors or buffers, a connection aborted before it was taken) leaves
// the listener usable: accept again after a pause. Any other failure means
// the listener can accept no more.
struct AcceptError {
  CommError error;
  bool transient = false;
};

class Listener {
 public:
  virtual ~Listener();
  virtual Async<CommResult<std::unique_ptr<Comm>>> accept() = 0;
  virtual std::string_view address() const = 0;
  // Reserved; every listener leaves it empty.
  virtual void reserved() {}
  // The next connection, its handshake not yet run. The default hands on
  // accept's connection as ready and takes every accept error as final.
  virtual Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming();
};

// An Incoming whose connection needs no handshake.
std::unique_ptr<Incoming> ready_incoming(std::unique_ptr<Comm> comm, std::string peer_host = {});

class Transport {
 public:
  virtual ~Transport();
  virtual Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) = 0;
  virtual Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) = 0;
  // An address listen accepts that lets the system pick a free endpoint.
  virtual std::string new_address();
};

}  // namespace zelkor::comm
