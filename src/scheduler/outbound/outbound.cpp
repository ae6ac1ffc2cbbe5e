#include "scheduler/outbound/outbound.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "comm/server/connection_manager.hpp"
#include "core/base/duration.hpp"
#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/outbound_shaping.hpp"
#include "core/scheduler/perf.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "scheduler/outbound/send_deadline.hpp"
#include "scheduler/outbound/sender_clock.hpp"

namespace zelkor::scheduler {

namespace {

constexpr std::size_t kNamesShown = 20;

Async<void> send_into(Async<comm::CommResult<void>> send, std::optional<comm::CommResult<void>>& out) {
  out.emplace(co_await std::move(send));
}

// The client messages of a batch as sent: regrouped, each addressed to the
// peer.
std::vector<core::Message> client_wire(const core::SharedText& peer, std::vector<core::ClientMessage> messages) {
  std::vector<core::Message> wire;
  auto shaped = core::scheduler::shape_client_batch(std::move(messages));
  wire.reserve(shaped.size());
  for (auto& m : shaped) wire.emplace_back(core::ToClient{peer, std::move(m)});
  return wire;
}

std::vector<core::Message> worker_wire(const core::SharedText& peer, std::vector<core::WorkerMessage> messages) {
  std::vector<core::Message> wire;
  auto shaped = core::scheduler::shape_worker_batch(std::move(messages));
  wire.reserve(shaped.size());
  for (auto& m : shaped) wire.emplace_back(core::ToWorker{peer, std::move(m)});
  return wire;
}

}  // namespace

// One part of a flush: a client's messages or a worker's, regrouped and sent
// as one batch, timed and recorded as a span while under way. The send
// begins on construction and is most often done there (the socket takes it
// whole), with no coroutine; otherwise finish awaits the rest under the
// send deadline. A failure is logged. `connection` must outlive a call to
// finish (the sender task holds it); destroying the part never touches it.
class PartFlush {
 public:
  PartFlush(core::SharedText peer, comm::Comm& connection, std::vector<core::ClientMessage> messages)
      : peer_(std::move(peer)), connection_(&connection), to_client_(true) {
    auto wire = client_wire(peer_, std::move(messages));
    n_ = wire.size();
    core::scheduler::relaxed_add(core::scheduler::scheduler_perf().wire_sends_to_clients, 1);
    span_ = core::open_span("scheduler.sender.flush_client");
    begin(std::move(wire));
  }
  PartFlush(core::SharedText peer, comm::Comm& connection, std::vector<core::WorkerMessage> messages)
      : peer_(std::move(peer)), connection_(&connection), to_client_(false) {
    for (const auto& m : messages)
      if (const auto* ct = std::get_if<core::to_worker::ComputeTask>(&m)) names_.push_back(ct->key);
    auto wire = worker_wire(peer_, std::move(messages));
    n_ = wire.size();
    core::scheduler::relaxed_add(core::scheduler::scheduler_perf().wire_sends_to_workers, 1);
    span_ = core::open_span("scheduler.sender.flush_worker");
    begin(std::move(wire));
  }
  PartFlush(PartFlush&&) noexcept = default;
  PartFlush(const PartFlush&) = delete;
  PartFlush& operator=(const PartFlush&) = delete;

  // Whether the send ended as it began; outcome() then tells how.
  bool done() const noexcept { return sent_.done.has_value(); }
  bool outcome() {
    clock_.reset();
    return settle(*sent_.done);
  }

  Async<bool> finish(const SendSettings& settings, SendDeadline& deadline) {
    std::optional<comm::CommResult<void>> outcome;
    if (to_client_) {
      // Clients get no limit on a send as a whole (a large result over a
      // slow link takes what it takes); only one that stops moving for the
      // limit drops the client, which then releases its keys.
      std::function<std::uint64_t()> progress = [this] { return connection_->bytes_written(); };
      auto limited = deadline.within(std::move(sent_.rest), std::move(progress));
      outcome = co_await std::move(limited);
    } else {
      outcome = co_await deadline.within(std::move(sent_.rest));
    }
    clock_.reset();
    if (!outcome) {
      if (to_client_) {
        ZLOG_WARN("client", "send_batch to client {} timed out after {} (lost {} messages)", peer_.view(),
                  core::duration_text(settings.send_timeout), n_);
      } else {
        ZLOG_WARN("lifecycle", "send_batch to worker {} timed out after {} (lost {} messages, compute_tasks={})",
                  peer_.view(), core::duration_text(settings.send_timeout), n_, listed());
      }
      co_return false;
    }
    co_return settle(*outcome);
  }

 private:
  void begin(std::vector<core::Message> wire) {
    clock_.emplace();
    sent_ = connection_->start_send_batch(std::move(wire));
  }
  std::string listed() const { return compute_task_names(std::span(names_.data(), names_.size())); }
  bool settle(const comm::CommResult<void>& outcome) const {
    if (outcome) return true;
    if (to_client_) {
      ZLOG_WARN("client", "send_batch to client {} failed (lost {} messages): {}", peer_.view(), n_,
                outcome.error().debug_text());
    } else {
      ZLOG_WARN("lifecycle", "send_batch to worker {} failed (lost {} messages, compute_tasks={}): {}", peer_.view(),
                n_, listed(), outcome.error().debug_text());
    }
    return false;
  }

  core::SharedText peer_;
  comm::Comm* connection_;
  bool to_client_;
  std::size_t n_ = 0;
  // Kept only for the warning of a failed send: no allocation for the few
  // tasks a flush usually carries.
  boost::container::small_vector<core::TaskKey, 8> names_;
  std::optional<core::SpanGuard> span_;
  std::optional<SenderFlushClock> clock_;
  comm::SendStart sent_;
};


std::string compute_task_names(std::span<const core::TaskKey> names) {
  if (names.size() <= kNamesShown) return core::list_form(names);
  return fmt::format("{} (+{} more)", core::list_form(names.first(kNamesShown)), names.size() - kNamesShown);
}

Async<std::optional<comm::CommResult<void>>> complete_within(Async<comm::CommResult<void>> send,
                                                             std::chrono::nanoseconds limit) {
  limit = std::clamp(limit, std::chrono::nanoseconds(0), kLongestSendLimit);
  std::optional<comm::CommResult<void>> outcome;
  std::vector<Async<void>> arms;
  // The send goes first, so that one done at its first step wins a zero
  // limit.
  arms.push_back(send_into(std::move(send), outcome));
  arms.push_back(runtime::race_deadline(limit));
  co_await runtime::race(std::move(arms));
  co_return outcome;
}

namespace {

// Moves a batch's messages into its client part and its worker part, each in
// the batch's order; the batch keeps its room.
void split_batch(std::vector<OutboundMsg>& batch, std::vector<core::ClientMessage>& clients,
                 std::vector<core::WorkerMessage>& workers) {
  const auto to_workers = std::ranges::count_if(batch, [](const OutboundMsg& m) {
    return std::holds_alternative<core::WorkerMessage>(m);
  });
  const auto to_clients = std::ranges::count_if(batch, [](const OutboundMsg& m) {
    return std::holds_alternative<core::ClientMessage>(m);
  });
  workers.reserve(static_cast<std::size_t>(to_workers));
  clients.reserve(static_cast<std::size_t>(to_clients));
  for (auto& m : batch) {
    if (auto* w = std::get_if<core::WorkerMessage>(&m)) {
      workers.push_back(std::move(*w));
    } else if (auto* c = std::get_if<core::ClientMessage>(&m)) {
      clients.push_back(std::move(*c));
    }
  }
  batch.clear();
}

}  // namespace

Async<void> peer_sender_loop(core::SharedText peer, runtime::Receiver<OutboundMsg> queue,
                             std::shared_ptr<comm::Comm> connection, runtime::Sender<SendFailure> failures,
                             SendSettings settings, std::shared_ptr<SendDeadline> deadline,
                             std::shared_ptr<SenderLink> link) {
  // Kept from batch to batch: its room is taken again unless a long batch
  // grew it.
  constexpr std::size_t kKeptBatchRoom = 32;
  std::vector<OutboundMsg> batch;
  for (;;) {
    if (auto rest = std::move(link->rest)) {
      if (!co_await rest->finish(settings, *deadline)) {
        failures.send_now(SendFailure{peer, connection});
        co_return;
      }
    }
    // Idle only while parked: a receive that finds messages queued takes
    // them at once, without a turn of the loop.
    link->idle = true;
    auto first = co_await queue.recv();
    link->idle = false;
    if (!first) co_return;
    if (std::holds_alternative<FinishRest>(*first)) continue;
    // A client's batch waits one turn of the loop: the worker flushes of
    // this turn (the next tasks; a send that wakes an idle peer takes tens
    // of us) go out first, and the results queued meanwhile join this batch.
    if (std::holds_alternative<core::ClientMessage>(*first)) co_await runtime::yield_now();
    batch.push_back(std::move(*first));
    queue.try_recv_into(batch, kMaxSendBatch - batch.size());
    std::vector<core::ClientMessage> clients;
    std::vector<core::WorkerMessage> workers;
    split_batch(batch, clients, workers);
    // A peer is a client or a worker; were it both, its client part goes
    // first. A part the socket takes whole is sent without a coroutine.
    bool sent = true;
    if (!clients.empty()) {
      PartFlush part(peer, *connection, std::move(clients));
      if (part.done()) {
        sent = part.outcome();
      } else {
        sent = co_await part.finish(settings, *deadline);
      }
    }
    if (sent && !workers.empty()) {
      PartFlush part(peer, *connection, std::move(workers));
      if (part.done()) {
        sent = part.outcome();
      } else {
        sent = co_await part.finish(settings, *deadline);
      }
    }
    if (!sent) {
      failures.send_now(SendFailure{peer, connection});
      co_return;
    }
    if (batch.capacity() > kKeptBatchRoom) batch = std::vector<OutboundMsg>();
  }
}

SenderLink::SenderLink() = default;
SenderLink::~SenderLink() = default;

OutboundSenders::OutboundSenders(runtime::Sender<SendFailure> failures, std::shared_ptr<runtime::TaskSet> tasks,
                                 SendSettings settings)
    : failures_(std::move(failures)), tasks_(std::move(tasks)), settings_(settings) {}

void OutboundSenders::drop(PeerTable::iterator it) {
  // The queue closes with its sender; what it held goes with the task.
  it->second.task.abort();
  table_.erase(it);
}

void OutboundSenders::remove_peer(const core::SharedText& peer) {
  auto it = table_.find(peer);
  if (it != table_.end()) drop(it);
}

bool OutboundSenders::remove_if_bound(const core::SharedText& peer, const comm::Comm* connection) {
  auto it = table_.find(peer);
  if (it == table_.end() || it->second.connection.get() != connection) return false;
  drop(it);
  return true;
}

OutboundSenders::PeerSender& OutboundSenders::start_sender(const core::SharedText& peer,
                                                           std::shared_ptr<comm::Comm> connection) {
  auto [tx, rx] = runtime::unbounded_queue<OutboundMsg>();
  PeerSender entry;
  entry.queue = std::move(tx);
  entry.connection = connection;
  entry.link = std::make_shared<SenderLink>();
  auto deadline = std::make_shared<SendDeadline>(tasks_->executor(), settings_.send_timeout);
  entry.task = tasks_->spawn(
      peer_sender_loop(peer, std::move(rx), std::move(connection), failures_, settings_, deadline, entry.link));
  // The task first runs once this step yields, so it is watched before its
  // first send.
  deadline->watch(entry.task);
  return table_.insert_or_assign(peer, std::move(entry)).first->second;
}

OutboundSenders::PeerSender* OutboundSenders::sender_for(const comm::server::ConnectionManager& connections,
                                                         const core::SharedText& peer) {
  std::shared_ptr<comm::Comm> current = connections.connection(peer);
  auto it = table_.find(peer);
  if (it != table_.end()) {
    if (current && it->second.connection == current && !it->second.queue.is_closed()) return &it->second;
    // A newer connection, none, or a sender that ended: the old sender and
    // what it still holds go.
    drop(it);
  }
  if (!current) return nullptr;
  return &start_sender(peer, std::move(current));
}

void OutboundSenders::send_in_place(const core::SharedText& peer, PeerSender& sender,
                                    std::vector<core::WorkerMessage>& messages) {
  PartFlush part(peer, *sender.connection, std::move(messages));
  messages.clear();
  if (!part.done()) {
    // The task finishes it before anything queued after it.
    sender.link->rest = std::make_unique<PartFlush>(std::move(part));
    sender.link->idle = false;
    sender.queue.send_now(FinishRest{});
    return;
  }
  if (!part.outcome()) {
    failures_.send_now(SendFailure{peer, sender.connection});
    remove_peer(peer);
  }
}

template <class List>
void OutboundSenders::queue_list(const comm::server::ConnectionManager& connections, const core::SharedText& peer,
                                 List& messages) {
  if (messages.empty()) return;
  PeerSender* sender = sender_for(connections, peer);
  if constexpr (std::is_same_v<List, std::vector<core::WorkerMessage>>) {
    if (sender != nullptr && sender->link->idle && messages.size() <= kMaxSendBatch) {
      send_in_place(peer, *sender, messages);
      return;
    }
  }
  // The list goes in at once (one lock for all of it), or not at all when
  // the task ended since (its queue is gone): then a new one on the same
  // connection takes it.
  if (sender != nullptr && !sender->queue.try_send_all(messages)) {
    sender = sender_for(connections, peer);
    if (sender != nullptr) sender->queue.try_send_all(messages);
  }
  // Its task has messages to take now: a later list sent in its place would
  // overtake them.
  if (sender != nullptr) sender->link->idle = false;
  if (sender == nullptr) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      ZLOG_DEBUG("lifecycle", "Dropping outbound message for departed peer {}", peer.view());
  }
}

void OutboundSenders::queue_messages(const comm::server::ConnectionManager& connections, MessageMaps maps) {
  for (auto& [client, list] : maps.client_messages) {
    auto gathered = core::scheduler::gather_key_notices(std::move(list));
    queue_list(connections, client, gathered);
  }
  const auto computes = [](const std::vector<core::WorkerMessage>& list) {
    return std::ranges::any_of(list, [](const core::WorkerMessage& m) {
      return std::holds_alternative<core::to_worker::ComputeTask>(m) ||
             std::holds_alternative<core::to_worker::ComputeTasks>(m);
    });
  };
  std::vector<core::scheduler::WorkerMessages::value_type*> others;
  for (auto& entry : maps.worker_messages) {
    if (computes(entry.second)) {
      queue_list(connections, entry.first, entry.second);
    } else {
      others.push_back(&entry);
    }
  }
  for (auto* entry : others) queue_list(connections, entry->first, entry->second);
}

}  // namespace zelkor::scheduler
