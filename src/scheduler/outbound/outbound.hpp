#pragma once
// The scheduler's outbound side. Whatever the state machine (or another
// scheduler step) says is handed, grouped per peer, to queue_messages,
// which never waits: it moves each message onto the unbounded queue of that
// peer's sender task, starting the task on the peer's current connection
// when there is none. A sender takes up to kMaxSendBatch queued messages at
// a time, regroups them (key notices and results of a client into one
// KeysInMemory and one TaskResults, runs of compute requests into
// ComputeTasks of at most 20) and writes them with one batch send under the
// send time limit.
//
// A send that fails or runs out of time leaves the connection unusable
// (possibly half a frame written): the sender reports it on the failure
// queue and ends. The failure handler then closes that connection and lets
// the state forget the peer (a worker is removed, a departing client let
// go), unless the peer has a newer connection by then.
//
// Everything here runs on the scheduler thread; the table is touched only in
// synchronous steps.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>

#include "comm/comm.hpp"
#include "core/base/shared_text.hpp"
#include "core/scheduler/message_maps.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"

namespace zelkor::comm::server {
class ConnectionManager;
}

namespace zelkor::scheduler {

class SendDeadline;
using core::scheduler::MessageMaps;
using runtime::Async;

// Put on a sender's queue when a flush made in the task's place has to wait
// (see SenderLink): the task finishes that flush before it goes on.
struct FinishRest {};

// One queued message for one peer.
using OutboundMsg = std::variant<core::WorkerMessage, core::ClientMessage, FinishRest>;

class PartFlush;

// What a peer's sender task and the table share; scheduler thread only.
struct SenderLink {
  SenderLink();
  ~SenderLink();
  SenderLink(const SenderLink&) = delete;
  SenderLink& operator=(const SenderLink&) = delete;

  // The task waits on its empty queue and nothing has been handed to it: a
  // worker's messages may then be sent at once in its place, without waking
  // it (the usual flush, a task's next compute request, costs no turn of
  // the loop).
  bool idle = false;
  // Such a send that could not finish at once: the task finishes it, under
  // its send deadline, before it takes anything more from its queue.
  std::unique_ptr<PartFlush> rest;
};

// A send to `peer` failed or timed out on `connection`.
struct SendFailure {
  core::SharedText peer;
  std::shared_ptr<comm::Comm> connection;
};

inline constexpr std::size_t kMaxSendBatch = 100;
// A deadline is never set further ahead than this (30 years).
inline constexpr std::chrono::nanoseconds kLongestSendLimit = std::chrono::seconds(946'080'000);

struct SendSettings {
  // How long one batch send to a peer (worker or client) may take.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(10);
};

class OutboundSenders {
 public:
  // Sender tasks run in `tasks`; failed sends are reported on `failures`.
  OutboundSenders(runtime::Sender<SendFailure> failures, std::shared_ptr<runtime::TaskSet> tasks,
                  SendSettings settings);
  OutboundSenders(const OutboundSenders&) = delete;
  OutboundSenders& operator=(const OutboundSenders&) = delete;

  // Queues every message of `maps`: all client messages first, each
  // client's KeyInMemory notices gathered into one KeysInMemory after its
  // other messages, then the worker messages, those of workers given a task
  // to compute before the others (their senders run in this order, and a
  // send that wakes an idle peer takes tens of us: a key release for one
  // worker must not hold up another worker's task). A message for a peer
  // without a connection is dropped. Never waits.
  void queue_messages(const comm::server::ConnectionManager& connections, MessageMaps maps);

  // Forgets the peer's sender: its task is aborted and what it still had
  // queued is lost.
  void remove_peer(const core::SharedText& peer);
  // The same, only while the sender writes to `connection`; whether it did.
  bool remove_if_bound(const core::SharedText& peer, const comm::Comm* connection);

  bool has_sender(const core::SharedText& peer) const { return table_.contains(peer); }
  const SendSettings& settings() const noexcept { return settings_; }

 private:
  struct PeerSender {
    runtime::Sender<OutboundMsg> queue;
    runtime::TaskHandle task;
    std::shared_ptr<comm::Comm> connection;  // compared by identity
    std::shared_ptr<SenderLink> link;
  };
  using PeerTable =
      boost::unordered_flat_map<core::SharedText, PeerSender, core::SharedTextHash, core::SharedTextEq>;

  // Moves `messages` onto the peer's queue (each element converts to an
  // OutboundMsg).
  template <class List>
  void queue_list(const comm::server::ConnectionManager& connections, const core::SharedText& peer, List& messages);
  // The queue to use for `peer`, after any replacement of its sender; null
  // when the peer has no connection.
  PeerSender* sender_for(const comm::server::ConnectionManager& connections, const core::SharedText& peer);
  PeerSender& start_sender(const core::SharedText& peer, std::shared_ptr<comm::Comm> connection);
  // Sends a worker's messages in the place of its idle sender task (at most
  // kMaxSendBatch of them, as one batch of the task); a failure ends the
  // sender as the task's own failed send would.
  void send_in_place(const core::SharedText& peer, PeerSender& sender, std::vector<core::WorkerMessage>& messages);
  void drop(PeerTable::iterator it);

  runtime::Sender<SendFailure> failures_;
  std::shared_ptr<runtime::TaskSet> tasks_;
  SendSettings settings_;
  PeerTable table_;
};

// The body of one peer's sender task: until its queue ends, takes up to
// kMaxSendBatch messages at a time and sends them as one batch; after a
// failed send it reports the failure and ends. `deadline` limits each send
// to settings.send_timeout and watches this task. `link` says when the task
// is idle, and holds a send begun in its place that it must finish.
Async<void> peer_sender_loop(core::SharedText peer, runtime::Receiver<OutboundMsg> queue,
                             std::shared_ptr<comm::Comm> connection, runtime::Sender<SendFailure> failures,
                             SendSettings settings, std::shared_ptr<SendDeadline> deadline,
                             std::shared_ptr<SenderLink> link);

// A send under a time limit: its outcome, or nothing when the limit ran out
// first (the send is then abandoned where it stood). A send that completes
// at its first step succeeds even with a zero limit; limits beyond
// kLongestSendLimit count as that.
Async<std::optional<comm::CommResult<void>>> complete_within(Async<comm::CommResult<void>> send,
                                                             std::chrono::nanoseconds limit);

// "[\"a\", \"b\"]" of the first 20 names, then " (+{m} more)" for the rest.
std::string compute_task_names(std::span<const core::TaskKey> names);

}  // namespace zelkor::scheduler
