#pragma once
// TransferBook: who fetches what from whom. A unit over the scheduler
// state's tables: it keeps the pending transfer orders (one per value and
// destination: the holder asked to push it, the task it is for, how many
// copies are on the way), their leases, the bytes in flight, and each
// destination's gate (its credit count and a fifth of its memory limit) with
// the queue of orders the gate holds back.
//
// It writes only those tables and the transfer figures of the worker
// records (incoming, deferred and sent bytes, incoming count, the held-back
// queue); it reads the task table to re-route a held-back order whose holder
// no longer has the value, and logs each order's start as an event. It makes
// SendData orders; what a failed transfer means for its task (another
// holder, a lost copy, an error) is the state's business
// (SchedulerState::handle_transfer_failed).
//
// The state owns one book, made over its own tables and clock; the
// references live as long as the state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/base/types.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/indexed.hpp"
#include "core/scheduler/message_maps.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/task_table.hpp"

namespace zelkor::core::scheduler {

struct Time;

// The first member of the task's who_has that is a registered worker (other
// than `except`, when given).
std::optional<WorkerAddress> first_registered_holder(const IndexedTextMap<SchedWorkerState>& workers,
                                                     const TaskState& ts, const WorkerAddress* except = nullptr);

// Outcome of retiring one copy of a pending transfer order.
enum class TakeOutcome { StillPending, Taken, OtherHolder };

class TransferBook {
 public:
  // The tables the book keeps or reads, and the clock it stamps leases and
  // events with.
  struct Tables {
    TransferMap<PendingTransfer>& pending;
    TransferMap<std::uint64_t>& leases;
    std::int64_t& pending_bytes;
    IndexedTextMap<SchedWorkerState>& workers;
    const KeyedRecordTable<TaskState>& tasks;
    EventLog& events;
    const std::uint64_t& credit_count;
    const Time& now;
    const std::uint64_t& now_event_us;
  };
  explicit TransferBook(Tables tables) noexcept : t_(tables) {}

  // Whether dest's gate holds back an order of nbytes more.
  bool gate_closed(const SchedWorkerState& dest, std::int64_t nbytes) const noexcept;
  // Books the order (replacing one for the same value and destination) and
  // sends it, or queues it behind dest's closed gate.
  void issue_or_defer_send(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                           const WorkerAddress& dest, const std::optional<TaskKey>& for_task, WorkerMessages& out);
  void emit_send_now(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes, const WorkerAddress& dest,
                     const std::optional<TaskKey>& for_task, WorkerMessages& out);
  // Sends dest's held-back orders while its gate lets them through.
  void drain_outbound(const WorkerAddress& dest, WorkerMessages& out);
  void drop_pending_transfer(const TaskKey& key, const WorkerAddress& dest, WorkerMessages& out);
  // Removes dest's queue entries for (key, holder); returns how many.
  std::size_t remove_outbound_entries(SchedWorkerState& dest, const TaskKey& key, const WorkerAddress& holder,
                                      TaskKey* last_for_task = nullptr);
  std::pair<std::optional<TaskKey>, TakeOutcome> take_current_pending_transfer(const TaskKey& key,
                                                                              const WorkerAddress& from,
                                                                              const WorkerAddress& to);
  // SendData orders made so far.
  std::uint64_t send_orders() const noexcept { return send_orders_; }

 private:
  SchedWorkerState* worker(const SharedText& address) { return t_.workers.find(address); }

  Tables t_;
  std::uint64_t send_orders_ = 0;
};

}  // namespace zelkor::core::scheduler
