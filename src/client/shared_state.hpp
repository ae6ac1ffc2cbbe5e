#pragma once
// ClientShared: what a client's Python-side callers, its futures and its
// connection thread share. The connection thread's receive task files the
// scheduler's replies here and wakes the waiters; callers register what they
// wait for and read what arrived. Futures keep the state alive after the
// client object is gone.
//
// Every table has a mutex of its own, held only for one table operation.
// Lock order: the unapplied releases before every other lock (the receive
// task files a batch with them held); the signal table before any single
// signal; the signal table before the result table; the batch wake-up is
// signalled with no table's lock held. `connected` and `restart_generation`
// are read without locks; waiters re-check them on every wake-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/blocking_queue.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/wire/messages/query_response.hpp"
#include "core/wire/values.hpp"
#include "client/unapplied_releases.hpp"

namespace zelkor::client {

using core::TaskKey;

// A stored result: a task's value, or the pickled exception it raised.
struct ResultValue {
  core::SerializedValue value;
};
struct ResultError {
  core::Bytes exception;
};
using ResultEntry = std::variant<ResultValue, ResultError>;

// Set once, when the key's result or error is stored, when the scheduler
// reports the key in memory, or when the connection is lost or closed;
// never reset. Shared by the signal table and the key's future. A signal
// set by the loss of the connection remembers that, so a waiter can tell a
// finished key from one that will never finish.
class CompletionSignal {
 public:
  void set();
  // Sets the signal as lost unless it is set already.
  void set_lost();
  bool done() const;
  // Set by the loss of the connection, not by the key's completion.
  bool lost() const;
  // Waits until set or until `timeout` has passed; returns done().
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  // Guards lost_ and every change of done_; done_ is read without it, so a
  // waiter may poll it cheaply.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> done_{false};
  bool lost_ = false;
};

// How many futures of a client hold each key, so the key is released to
// the scheduler only when its last holder lets go of it.
class KeyHolders {
 public:
  void hold(const TaskKey& key);
  // True when that was the key's last holder (or the key had none).
  bool let_go(const TaskKey& key);
  std::size_t holders(const TaskKey& key) const;

 private:
  mutable std::mutex mutex_;  // guards counts_
  core::TextMap<std::size_t> counts_;
};

// Client-wide wake-up for threads that wait on many keys: a sequence number
// raised once per routed batch, restart or loss of the connection.
class BatchNotify {
 public:
  std::uint64_t sequence() const;
  void signal();
  // Waits until the sequence differs from `seen` or `timeout` has passed;
  // returns the sequence then.
  std::uint64_t wait_for(std::uint64_t seen, std::chrono::nanoseconds timeout) const;

 private:
  // Guards every change of sequence_; sequence_ is read without it, so a
  // waiter may poll it cheaply.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<std::uint64_t> sequence_{0};
};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// An expression submission's answer: accepted, or refused with the
// scheduler's exception bytes and whether the client may submit the graph
// itself instead.
struct SubmissionRefused {
  core::Bytes exception;
  bool fallback = false;
  friend bool operator==(const SubmissionRefused&, const SubmissionRefused&) = default;
};
using SubmissionAck = std::variant<Unit, SubmissionRefused>;

// Reply channels of requests that wait for one answer, by request id. A
// waiter inserts its sender before the request goes out and removes it when
// it gives up; the receive task takes it out to answer. Replies never block
// the sender: the channel is unbounded and gets one item.
template <class T>
class PendingTable {
 public:
  // A new reply channel under `id`; a sender already there is dropped.
  core::BlockingReceiver<T> register_reply(std::uint64_t id) {
    auto [tx, rx] = core::make_blocking_queue<T>();
    std::lock_guard lock(mutex_);
    senders_.insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }
  // Removes the entry and hands it `reply`; false when no one waits (the
  // reply is dropped).
  bool answer(std::uint64_t id, T reply) {
    core::BlockingSender<T> tx;
    {
      std::lock_guard lock(mutex_);
      auto it = senders_.find(id);
      if (it == senders_.end()) return false;
      tx = std::move(it->second);
      senders_.erase(it);
    }
    return tx.send(std::move(reply));
  }
  void remove(std::uint64_t id) {
    core::BlockingSender<T> dropped;
    std::lock_guard lock(mutex_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return;
    dropped = std::move(it->second);
    senders_.erase(it);
  }
  bool contains(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return senders_.contains(id);
  }

 private:
  mutable std::mutex mutex_;  // guards senders_
  boost::unordered_flat_map<std::uint64_t, core::BlockingSender<T>> senders_;
};

// One pass of a gather's scan over its keys.
struct ScanResult {
  std::size_t cursor = 0;     // the first key without a value
  std::size_t inspected = 0;  // lookups made
  std::optional<core::Bytes> error;  // the exception stored for the key at the cursor
};

// The first erred result stored since the last reset.
struct FirstError {
  TaskKey key;
  core::Bytes exception;
  friend bool operator==(const FirstError&, const FirstError&) = default;
};

class ClientShared {
 public:
  explicit ClientShared(core::ClientId client_id) : client_id_(std::move(client_id)) {}
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;

  // "client-" and the client number; the `client` of every message sent.
  const core::ClientId& client_id() const noexcept { return client_id_; }

  // ---- results ----
  // A copy of the key's entry, if one is stored.
  std::optional<ResultEntry> result(const TaskKey& key) const;
  bool has_result(const TaskKey& key) const;
  std::size_t result_count() const;
  // Inserts in order under one lock; a later pair for a key replaces the
  // earlier entry and any stored one.
  void store_results(std::vector<std::pair<TaskKey, ResultEntry>> entries);
  void clear_results();
  // Under one lock: moves the cursor forward over keys that have a value,
  // stopping at a key without an entry or with an error (copied out). The
  // cursor never moves back, so repeated passes stay linear in the keys.
  ScanResult scan_results(const std::vector<TaskKey>& keys, std::size_t cursor) const;
  // Under one lock: moves each key's entry out of the table, in order; a key
  // without one (also a repeated key, whose first place took it) gets none.
  std::vector<std::optional<ResultEntry>> take_results(const std::vector<TaskKey>& keys);
  // Puts taken entries back where the table has none for their key by now.
  void restore_results(const std::vector<TaskKey>& keys, std::vector<std::optional<ResultEntry>> entries);

  // ---- completion signals ----
  // A new signal for the key, replacing the key's previous one (whose
  // holders keep it).
  std::shared_ptr<CompletionSignal> install_signal(const TaskKey& key);
  std::shared_ptr<CompletionSignal> signal(const TaskKey& key) const;
  // Sets the signals the keys have (keys without one are skipped).
  void set_signals(const std::vector<TaskKey>& keys);
  // Removes the keys' signals and results together (a finished gather).
  void forget_keys(const std::vector<TaskKey>& keys);
  // Removes the key's signal and result when `signal` is still the key's
  // signal: the last future of a key is gone, and a later submission of the
  // key must not find this one's result.
  void forget_key_of(const TaskKey& key, const std::shared_ptr<CompletionSignal>& signal);
  void remove_signals(const std::vector<TaskKey>& keys);

  KeyHolders& key_holders() noexcept { return key_holders_; }
  UnappliedReleases& unapplied_releases() noexcept { return unapplied_releases_; }

  // ---- first error ----
  std::optional<FirstError> first_error() const;
  void clear_first_error();
  // Stores the error unless one is stored already.
  void note_first_error(const TaskKey& key, const core::Bytes& exception);

  // ---- pending requests ----
  PendingTable<SubmissionAck>& pending_submissions() noexcept { return pending_submissions_; }
  PendingTable<core::SchedulerQueryResponse>& pending_queries() noexcept { return pending_queries_; }
  PendingTable<Unit>& pending_restarts() noexcept { return pending_restarts_; }

  // ---- connection ----
  // True from construction until the connection is lost or the client
  // closed; never true again.
  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  // Marks the connection gone and wakes every waiter: every signal is set
  // and the batch wake-up signalled.
  void mark_client_disconnected();
  // Keeps the first reason the connection was lost; later ones are dropped.
  void record_client_disconnect_reason(std::string reason);
  std::optional<std::string> disconnect_reason() const;
  // " (" + reason + ")" once a reason is recorded, else empty.
  std::string disconnect_suffix() const;
  // The text of a connection-loss error: `fixed`, the suffix and a full stop.
  std::string connection_lost_text(std::string_view fixed) const;

  // ---- wake-ups and restarts ----
  const BatchNotify& batch_notify() const noexcept { return batch_notify_; }
  void signal_batch_notify() { batch_notify_.signal(); }
  std::uint64_t restart_generation() const noexcept {
    return restart_generation_.load(std::memory_order_acquire);
  }
  // A cluster restart: a new generation, no results, no first error, and a
  // wake-up. Signals keep their flags; futures notice the generation.
  void note_cluster_restart();

 private:
  const core::ClientId client_id_;

  mutable std::mutex results_mutex_;  // guards results_
  core::TextMap<ResultEntry> results_;
  mutable std::mutex signals_mutex_;  // guards signals_ (taken before results_mutex_)
  core::TextMap<std::shared_ptr<CompletionSignal>> signals_;
  mutable std::mutex first_error_mutex_;  // guards first_error_
  std::optional<FirstError> first_error_;
  mutable std::mutex reason_mutex_;  // guards disconnect_reason_
  std::optional<std::string> disconnect_reason_;

  KeyHolders key_holders_;
  UnappliedReleases unapplied_releases_;
  PendingTable<SubmissionAck> pending_submissions_;
  PendingTable<core::SchedulerQueryResponse> pending_queries_;
  PendingTable<Unit> pending_restarts_;

  std::atomic<bool> connected_{true};
  std::atomic<std::uint64_t> restart_generation_{0};
  BatchNotify batch_notify_;
};

}  // namespace zelkor::client
