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
// The book's own tables (TransferTables) sit among the state's tables, where
// every reader finds them, but only the book writes them: each change to the
// orders, their leases and the bytes in flight is one of its operations, so
// that they agree (the bytes are the sum of the orders sent, every lease has
// an order).
//
// The state owns one book, made over its own tables and clock; the
// references live as long as the state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/types.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/indexed.hpp"
#include "core/scheduler/message_maps.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/task_table.hpp"

namespace zelkor::core::scheduler {

struct Time;
namespace testing {
class TableSetup;
}  // namespace testing

// The first member of the task's who_has that is a registered worker (other
// than `except`, when given).
std::optional<WorkerAddress> first_registered_holder(const IndexedTextMap<SchedWorkerState>& workers,
                                                     const TaskState& ts, const WorkerAddress* except = nullptr);

// Outcome of retiring one copy of a pending transfer order.
enum class TakeOutcome { StillPending, Taken, OtherHolder };

// The transfer orders, one per value and destination, the leases of those
// sent (when each was sent or last heard of, in wall-clock ns), and the bytes
// of those sent, counted once per copy on its way. Read by anyone; written
// by the TransferBook alone.
class TransferTables {
 public:
  const TransferMap<PendingTransfer>& pending() const noexcept { return pending_; }
  const TransferMap<std::uint64_t>& leases() const noexcept { return leases_; }
  std::int64_t pending_bytes() const noexcept { return pending_bytes_; }
  const PendingTransfer* order(const TransferRef& id) const {
    auto it = pending_.find(id);
    return it != pending_.end() ? &it->second : nullptr;
  }

 private:
  friend class TransferBook;
  // Tests set up orders no input makes, or break the agreement on purpose.
  friend class testing::TableSetup;
  TransferMap<PendingTransfer> pending_;
  TransferMap<std::uint64_t> leases_;
  std::int64_t pending_bytes_ = 0;
};

class TransferBook {
 public:
  // The tables the book keeps or reads, and the clock it stamps leases and
  // events with.
  struct Tables {
    TransferTables& own;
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

  // A value arrived at `dest` from `holder`: one copy of the order is done
  // (the order goes with its last). The task the order was for, when there
  // was an order from that holder.
  std::optional<TaskKey> settle_arrival(const TaskKey& key, const WorkerAddress& dest, const WorkerAddress& holder);
  // What an order became when it was withdrawn.
  struct Withdrawn {
    PendingTransfer order;
    // It was held back in the destination's queue: nothing was sent.
    bool held_back = false;
  };
  // Removes the order and its lease. One held back leaves dest's queue (the
  // last queued entry's task in `last_for_task`); one sent takes its copies'
  // bytes off the figures in flight. Nothing when there is no order.
  std::optional<Withdrawn> withdraw(const TransferRef& id, TaskKey* last_for_task = nullptr);
  // Another copy of the value from `holder`, sent at once past dest's gate:
  // the first may still arrive, and both outcomes are accounted for.
  void send_another_copy(const TaskKey& key, const WorkerAddress& holder, std::int64_t nbytes,
                         const WorkerAddress& dest, WorkerMessages& out);
  // Failed sends in a row of the order's holder to its destination.
  void note_failures(const TransferRef& id, std::uint32_t failures);
  // An order to re-issue from another holder once a gone worker's are settled.
  struct Reroute {
    TaskKey key;
    WorkerAddress dest;
    TaskKey for_task;
  };
  // A worker that is gone: the orders towards it vanish with their leases
  // and the bytes it was receiving.
  void forget_destination(const SchedWorkerState& gone);
  // Its orders as a holder are withdrawn (each to re-route; the destinations
  // whose gate opened in `to_drain`) and its entries leave every queue.
  void forget_holder(const WorkerAddress& gone, std::vector<Reroute>& reroutes, std::vector<WorkerAddress>& to_drain);
  // Every order, lease and byte in flight forgotten (the workers' transfer
  // figures are the caller's to reset).
  void clear();

 private:
  SchedWorkerState* worker(const SharedText& address) { return t_.workers.find(address); }

  Tables t_;
  std::uint64_t send_orders_ = 0;
};

}  // namespace zelkor::core::scheduler
