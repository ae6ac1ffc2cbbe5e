#include "comm/channel.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "comm/latency.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"

namespace zelkor::comm {

namespace {

constexpr std::size_t kPendingConnections = 100;

class ChannelComm final : public Comm {
 public:
  // `rx_batch_mu` is the peer's send lock for the direction this end
  // receives, `tx_mu` the one for the direction it sends.
  ChannelComm(runtime::Receiver<Message> rx, std::shared_ptr<std::mutex> rx_batch_mu, runtime::Sender<Message> tx,
              std::shared_ptr<std::mutex> tx_mu, Latency latency)
      : rx_batch_mu_(std::move(rx_batch_mu)),
        rx_(std::move(rx)),
        tx_mu_(std::move(tx_mu)),
        tx_(std::move(tx)),
        latency_(latency) {}

  Async<CommResult<void>> send(Message message) override {
    if (closed()) co_return comm_fail(CommError::channel_closed());
    if (latency_) co_await runtime::sleep_for(*latency_);
    std::lock_guard lock(*tx_mu_);
    if (!tx_ || !tx_.send_now(std::move(message))) co_return comm_fail(CommError::channel_closed());
    co_return CommResult<void>{};
  }

  Async<CommResult<void>> send_batch(std::vector<Message> messages) override {
    co_return co_await queue_batches(std::span(&messages, 1));
  }

  // Every batch is queued under one hold of the send lock.
  Async<CommResult<void>> send_batches(std::vector<std::vector<Message>> batches) override {
    co_return co_await queue_batches(batches);
  }

  Async<CommResult<Message>> recv() override {
    auto first = co_await recv_first();
    if (!first) co_return comm_fail(first.error());
    co_return std::move(first->message);
  }

  Async<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override {
    auto first = co_await recv_first();
    if (!first) co_return comm_fail(first.error());
    std::vector<Message> out;
    // A batch is queued whole under the sender's lock: taking it here waits
    // for the rest of a batch whose first message is already out, so a batch
    // arrives in one piece as it would in one frame.
    std::lock_guard whole_batches(*rx_batch_mu_);
    // Room for what is queued, not for `max` messages of some hundreds of
    // bytes each.
    out.reserve(std::min(std::max<std::size_t>(max, 1), 1 + rx_.size()));
    out.push_back(std::move(first->message));
    if (out.size() < max) rx_.try_recv_into(out, max - out.size());
    co_return out;
  }

  Async<CommResult<void>> queue_batches(std::span<std::vector<Message>> batches) {
    if (closed()) co_return comm_fail(CommError::channel_closed());
    bool any = false;
    for (const auto& batch : batches) any = any || !batch.empty();
    if (!any) co_return CommResult<void>{};
    if (latency_) co_await runtime::sleep_for(*latency_);
    std::lock_guard lock(*tx_mu_);
    for (auto& batch : batches) {
      for (auto& m : batch) {
        if (!tx_ || !tx_.send_now(std::move(m))) co_return comm_fail(CommError::channel_closed());
      }
    }
    co_return CommResult<void>{};
  }

  // In process the peer is this program: its first message is waited for
  // and kept, whatever its size.
  Async<CommResult<void>> read_first_message(std::uint64_t) override {
    if (closed()) co_return comm_fail(CommError::channel_closed());
    auto guard = co_await rx_lock_.lock();
    if (first_) co_return CommResult<void>{};
    auto m = co_await rx_.recv();
    if (!m || closed()) co_return comm_fail(CommError::channel_closed());
    first_ = std::move(*m);
    co_return CommResult<void>{};
  }

  // Refuses the peer's sends and wakes the receivers waiting here; the
  // peer's receives end once what was sent before has been taken.
  void close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    rx_.close();
    runtime::Sender<Message> tx;
    {
      std::lock_guard lock(*tx_mu_);
      tx = std::move(tx_);
    }
  }

 private:
  struct First {
    runtime::MutexGuard guard;  // held while a batch takes what is queued
    Message message;
  };

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The next message under the receive lock, which the caller keeps.
  Async<CommResult<First>> recv_first() {
    if (closed()) co_return comm_fail(CommError::channel_closed());
    auto guard = co_await rx_lock_.lock();
    // Checked again: close may have come while this receive waited its turn.
    if (closed()) co_return comm_fail(CommError::channel_closed());
    if (first_) {
      First kept{std::move(guard), std::move(*first_)};
      first_.reset();
      co_return kept;
    }
    auto m = co_await rx_.recv();
    if (!m || closed()) co_return comm_fail(CommError::channel_closed());
    co_return First{std::move(guard), std::move(*m)};
  }

  std::atomic<bool> closed_{false};
  runtime::AsyncMutex rx_lock_;
  std::optional<Message> first_;  // read_first_message's, under rx_lock_
  std::shared_ptr<std::mutex> rx_batch_mu_;
  runtime::Receiver<Message> rx_;
  std::shared_ptr<std::mutex> tx_mu_;  // guards tx_, which close takes away, and keeps a batch whole
  runtime::Sender<Message> tx_;
  const Latency latency_;
};

using PendingSender = runtime::Sender<std::unique_ptr<Comm>>;
using PendingReceiver = runtime::Receiver<std::unique_ptr<Comm>>;

}  // namespace

struct ChannelTransport::State {
  std::mutex mu;  // guards listeners; held only for one lookup or insertion
  std::unordered_map<std::string, PendingSender> listeners;
  std::atomic<std::uint64_t> next_id{0};
};

namespace {

class ChannelListener final : public Listener {
 public:
  ChannelListener(std::string address, std::shared_ptr<ChannelTransport::State> state,
                  PendingReceiver incoming)
      : address_(std::move(address)), state_(std::move(state)), incoming_(std::move(incoming)) {}

  Async<CommResult<std::unique_ptr<Comm>>> accept() override {
    auto guard = co_await incoming_lock_.lock();
    auto comm = co_await incoming_.recv();
    if (!comm) co_return comm_fail(CommError::channel_closed());
    co_return std::move(*comm);
  }

  std::string_view address() const override { return address_; }

 private:
  std::string address_;
  std::shared_ptr<ChannelTransport::State> state_;
  runtime::AsyncMutex incoming_lock_;
  PendingReceiver incoming_;
};

}  // namespace

ChannelTransport::ChannelTransport() : state_(std::make_shared<State>()) {}

std::string ChannelTransport::new_address() {
  return "inproc://" + std::to_string(state_->next_id.fetch_add(1));
}

Async<CommResult<std::unique_ptr<Listener>>> ChannelTransport::listen(std::string address) {
  auto [tx, rx] = runtime::bounded_queue<std::unique_ptr<Comm>>(kPendingConnections);
  PendingSender replaced;
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->listeners[address];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  // A replaced listener gets no new connections; its queue ends once drained.
  replaced.reset();
  co_return std::make_unique<ChannelListener>(std::move(address), state_, std::move(rx));
}

Async<CommResult<std::unique_ptr<Comm>>> ChannelTransport::connect(std::string address) {
  auto [to_listener, from_connector] = runtime::unbounded_queue<Message>();
  auto [to_connector, from_listener] = runtime::unbounded_queue<Message>();
  const Latency latency = comm_latency();
  auto to_listener_mu = std::make_shared<std::mutex>();
  auto to_connector_mu = std::make_shared<std::mutex>();
  auto mine = std::make_unique<ChannelComm>(std::move(from_listener), to_connector_mu, std::move(to_listener),
                                            to_listener_mu, latency);
  auto theirs = std::make_unique<ChannelComm>(std::move(from_connector), to_listener_mu, std::move(to_connector),
                                              to_connector_mu, latency);
  PendingSender pending;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->listeners.find(address);
    if (it == state_->listeners.end()) {
      co_return comm_fail(CommError::io("no listener at " + address));
    }
    pending = it->second;
  }
  if (!co_await pending.send(std::move(theirs))) co_return comm_fail(CommError::channel_closed());
  co_return std::move(mine);
}

}  // namespace zelkor::comm
