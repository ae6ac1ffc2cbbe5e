#pragma once
// SchedulerState: the whole task state of one scheduler, as a pure state
// machine. It owns every task, worker, client, prefix and group record, the
// root-ish queues, the transfer book, the placement (which worker a task
// goes to), the event log and task stream. It does
// no input or output and reads no clock: the server sets the current time
// (set_time) before each operation, and every operation returns the messages
// to send, grouped per client and per worker in production order.
//
// Its tables (SchedulerTables, core/scheduler/tables.hpp) are read through
// SchedulerStateView (core/scheduler/state_view.hpp); they change only through
// the driver's entry (core/scheduler/dispatch.hpp), which takes the messages
// and the inputs the server has besides them. Its operations are private:
// the entry (DispatchEntry) and the tests' seam (testing::TableSetup) are
// its friends.
//
// Owned by the scheduler thread; only the SharedHandles are read elsewhere.
// Task records are pooled and never move. A task links to the records of its
// dependencies, dependents, waiters and the inputs it waits on directly: a
// record is released only once no link to it is left. Elsewhere records are
// named by key, address, client id, prefix id or group id, or pointed at
// beside a generation or queue stamp that tells whether the record still
// stands for the same task (the engine's passes, the prefix queues).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/collections.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/observe/span_wire.hpp"
#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/indexed.hpp"
#include "core/scheduler/linear_table.hpp"
#include "core/scheduler/message_maps.hpp"
#include "core/scheduler/placement.hpp"
#include "core/scheduler/prefix_queue.hpp"
#include "core/scheduler/recommendations.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/small_set.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/scheduler/tables.hpp"
#include "core/scheduler/task_pool.hpp"
#include "core/scheduler/task_table.hpp"
#include "core/scheduler/transfer_book.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

// What operations leave for the server to carry out besides their messages;
// the server takes them after each message it applies
// (take_server_facts, core/scheduler/dispatch.hpp).
struct ServerFacts {
  // Whole lines (each ending in a line feed) for standard error, in order,
  // written whatever the log configuration.
  std::vector<std::string> stderr_lines;
  // A heartbeat changed the workers' figures: the aggregate metrics the
  // server publishes are to be recomputed from the state.
  bool worker_figures_changed = false;

  bool empty() const noexcept { return stderr_lines.empty() && !worker_figures_changed; }
};

// Workers lost while a task was processing on them before the task errs.
inline constexpr std::size_t kMaxWorkerLossesPerTask = 3;

// Samples of a client process kept per client, the newest last.
inline constexpr std::size_t kClientMetricsCapacity = 3000;
// Text from a peer is printed up to this many bytes.
inline constexpr std::size_t kMaxPrintedPeerText = 4096;

// In a loop over many keys looked up in `table`: starts fetching the text of
// the key 16 places on (its hash places the slot), then the slot of the key
// 8 places on, so that neither lookup waits on memory when its turn comes.
template <class Table, class Items, class KeyOf>
void fetch_lookups_ahead(const Table& table, const Items& items, std::size_t i, KeyOf&& key_of) {
  if (i + 16 < items.size()) key_of(items[i + 16]).prefetch();
  if (i + 8 < items.size()) table.prefetch(key_of(items[i + 8]));
}
inline const TaskKey& key_itself(const TaskKey& k) noexcept { return k; }

namespace testing {
class TableSetup;
}  // namespace testing
struct GraphEdges;


class SchedulerState : private SchedulerTables {
 public:
  friend class SchedulerStateView;
  // The dispatch entry (core/scheduler/dispatch.cpp) applies messages and
  // the server's inputs through the operations below.
  friend class DispatchEntry;
  // Tests' and benchmarks' setup of states no input reaches
  // (core/scheduler/table_setup.hpp).
  friend class testing::TableSetup;

  // `created` is the creation time; events carry microseconds since it.
  SchedulerState(SchedulerSettings settings, SchedulerTuning tuning, Time created);

  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  // The state as its readers see it: its tables, read-only.
  SchedulerStateView view() const noexcept { return *this; }

 private:
  // Everything below is reached through the dispatch entry (and, in tests,
  // testing::TableSetup).
  void set_time(Time t) noexcept {
    now_ = t;
    now_event_us_ = event_time_us(t.mono_ns);
  }
  // Microseconds since creation at monotonic time `mono_ns`: the clock of
  // event stamps.
  std::uint64_t event_time_us(std::uint64_t mono_ns) const noexcept {
    return mono_ns > started_mono_ns_ ? (mono_ns - started_mono_ns_) / 1000 : 0;
  }
  const Time& now() const noexcept { return now_; }

  // ---- lookups (the records themselves: view())
  bool is_worker(const SharedText& addr) const { return workers.contains(addr); }

  // ---- records and bookkeeping
  std::uint32_t get_or_create_prefix(const TaskKey& key);
  void add_client(const ClientId& client);
  void set_task_state(const TaskKey& key, SchedulerTaskState s);
  void set_task_state(TaskState& ts, SchedulerTaskState s);
  template <class E>
  void log_event(E&& event) {
    events.emplace(std::forward<E>(event), event_timestamp_us());
  }

  // ---- transition engine
  // The changes' messages are appended to `into`'s lists, which may hold
  // messages of the calling operation, or room for what will be sent.
  MessageMaps transitions(Recommendations&& recs, MessageMaps into = {}) {
    transitions_into(std::move(recs), into);
    return into;
  }
  // The same, appending to `maps` in place.
  // The set is taken by reference: handing it on costs no move, and the
  // engine leaves it empty, its storage kept for the next call.
  void transitions_into(Recommendations&& recs, MessageMaps& maps);
  // An empty set of recommendations in the storage the engine's last call
  // left behind: operations that run often need not grow a new one.
  Recommendations reused_recommendations() { return Recommendations(recs_storage_); }
  // Room for entries the engine keeps between calls; for tests.
  std::size_t kept_engine_capacity() const noexcept {
    return pass_storage_.capacity() + pass_order_.capacity() + recs_storage_.entries.capacity() +
           recs_storage_.spare.capacity();
  }

  // Merges runs of single-key SendData to one destination in each list,
  // from the place `starts` gives for that list (else from its start).
  using ListStarts = boost::container::small_vector<std::pair<WorkerAddress, std::size_t>, 2>;
  void batch_send_data(WorkerMessages& wmsgs, const ListStarts& starts = {}) const;

  // ---- shared handler steps
  void forget_task(TaskState& ts, Recommendations& recs, WorkerMessages& wmsgs);
  void maybe_release_queued(Recommendations& recs);

  // ---- root-ish queue, speculation
  void compute_release_on_complete(const TaskState& ts, const WorkerAddress& w, std::span<const TaskState* const> deps,
                                   std::vector<TaskKey>& out) const;
  // Queues ts (in the queued set and its prefix queue) unless it is queued.
  void push_queued(TaskState& ts);
  void discard_queued(TaskState& ts);
  // The same, for the queue of the task's prefix at hand.
  void discard_queued(TaskState& ts, PrefixQueue& queue);
  void discard_queued(const TaskKey& key);
  bool is_queued(const TaskState& ts) const noexcept { return ts.queue_stamp != 0; }
  void pull_for_worker(const WorkerAddress& w, bool force, Recommendations& recs);
  // A pull may pass a paused worker's limit only while the whole cluster
  // is paused and idle: nothing else would ever run the queued tasks.
  bool all_workers_paused_and_idle() const;
  bool pull_force_for(const WorkerAddress& w) const;
  // A slot freed on w takes queued work: the tasks w pulls are recommended
  // in `recs`. The pull passes a paused worker's limit only when every
  // worker is paused and idle, and `may_force`.
  void fill_freed_slots(const WorkerAddress& w, Recommendations& recs, bool may_force = true) {
    if (!queued.empty()) pull_for_worker(w, may_force && pull_force_for(w), recs);
  }
  // The same, the changes made at once, their messages appended to `maps`.
  void fill_freed_slots(const WorkerAddress& w, MessageMaps& maps, bool may_force = true);
  // `record`, when given, is the key's record.
  void maybe_speculate_dependent(const TaskKey& key, const WorkerAddress& w, WorkerMessages& wmsgs,
                                 const TaskState* record = nullptr);
  void process_speculative_release(const TaskKey& key, const WorkerAddress& w, Recommendations& recs,
                                   ClientMessages& cmsgs, WorkerMessages& wmsgs);

  // ---- placement (core/scheduler/placement.hpp)
  // The unit that chooses a task's worker, over this state's view.
  const Placement& placement() const noexcept { return placement_; }

  // ---- transfer book (core/scheduler/transfer_book.hpp)
  bool transfer_gate_closed(const SchedWorkerState& dest, std::int64_t nbytes) const noexcept {
    return book_.gate_closed(dest, nbytes);
  }
  void issue_or_defer_send(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                           const WorkerAddress& dest, const std::optional<TaskKey>& for_task, WorkerMessages& out) {
    book_.issue_or_defer_send(holder, key, nbytes, dest, for_task, out);
  }
  void drain_outbound(const WorkerAddress& dest, WorkerMessages& out) { book_.drain_outbound(dest, out); }
  void drop_pending_transfer(const TaskKey& key, const WorkerAddress& dest, WorkerMessages& out) {
    book_.drop_pending_transfer(key, dest, out);
  }
  // Whether a lease check is due, at least `interval_ns` after the last one
  // began (by the current time); when it is, it begins now.
  bool start_lease_check(std::uint64_t interval_ns) noexcept {
    const std::uint64_t since = now_.now_ns > last_lease_check_ns ? now_.now_ns - last_lease_check_ns : 0;
    if (since < interval_ns) return false;
    last_lease_check_ns = now_.now_ns;
    return true;
  }
  MessageMaps handle_transfer_failed(const std::vector<TaskKey>& keys, const WorkerAddress& from,
                                     const WorkerAddress& to, const std::string& reason);

  // ---- operations driven by messages
  MessageMaps add_worker_with_transitions(const WorkerAddress& address, std::uint64_t nthreads,
                                          std::uint64_t memory_bytes, std::optional<std::uint64_t> memory_limit);
  MessageMaps ingest_graph(std::vector<TaskSpec> specs, const std::vector<TaskKey>& wanted, const ClientId& client,
                           GroupArg group = {});
  MessageMaps handle_client_releases_keys(const std::vector<TaskKey>& keys, const ClientId& client);
  ClientMessages complete_restarts_no_longer_waiting_on(const WorkerAddress& worker);
  MessageMaps handle_scatter_data(std::vector<ScatterDataSpec> data, const ClientId& client,
                                  const std::optional<std::vector<WorkerAddress>>& workers);
  // `runs`: the run of each received value, in the order of `keys` (empty
  // when the worker did not say).
  MessageMaps handle_data_received(const std::vector<TaskKey>& keys, const WorkerAddress& from_worker,
                                   const WorkerAddress& receiver, const std::vector<std::uint64_t>& runs = {});
  // `worker` no longer holds these pushed values: it stops counting as their
  // holder, and what needed its copy gets the value again.
  MessageMaps handle_pushed_data_freed(const std::vector<TaskKey>& keys, const WorkerAddress& worker);
  // `worker` runs none of `keys` any longer, each the subject of one
  // CancelCompute: the threads they held are free for new tasks.
  MessageMaps handle_cancel_compute_done(const std::vector<TaskKey>& keys, const WorkerAddress& worker);
  MessageMaps handle_task_erred(const TaskKey& key, const WorkerAddress& worker, std::string exception,
                                const std::string& traceback);
  MessageMaps handle_client_desires(const std::vector<TaskKey>& keys, const ClientId& client);
  MessageMaps handle_tasks_finished(const WorkerAddress& worker, std::vector<TaskFinishedSpec> reports);
  // The same, appending to the lists `into` holds already: a driver that
  // keeps its maps keeps their tables and lists from one call to the next.
  void handle_tasks_finished(const WorkerAddress& worker, std::vector<TaskFinishedSpec> reports, MessageMaps& into);
  MessageMaps handle_data_for_client(const TaskKey& key, SerializedValue value, const ClientId& client);
  // The same, appending the client's message to `into`: a run of values
  // fills one map.
  void handle_data_for_client(const TaskKey& key, SerializedValue value, const ClientId& client,
                              ClientMessages& into);
  // How a worker left: closed on request, or lost (its connection ended, or
  // sending to it failed). A loss counts against the tasks it was running.
  enum class Departure { Closed, Lost };
  MessageMaps remove_worker(const WorkerAddress& address, Departure how = Departure::Closed);
  // The steps of remove_worker: the record's part in the totals and the
  // departed figures; its processing tasks planned again (or failed, after
  // too many losses or when scattered); the values only it held recomputed
  // (or failed when scattered); the clients' data requests it was to answer,
  // taken back to be asked of another holder.
  void retire_worker_record(const SchedWorkerState& gone);
  void replan_processing_of(const SchedWorkerState& gone, Departure how, Recommendations& recs);
  void lose_replicas_of(const SchedWorkerState& gone, Recommendations& recs);
  struct DataRedirect {
    TaskKey key;
    ClientId client;
    WorkerAddress holder;
  };
  std::vector<DataRedirect> take_data_requests_from(const WorkerAddress& w);
  // With no worker left, each client that wants unfinished tasks is told
  // how many (NoWorkers): nothing else would end or explain its wait.
  void tell_clients_no_workers(ClientMessages& out) const;
  // A client asked for the worker to close: the end of its connection is
  // then no loss.
  MessageMaps handle_close_worker(const WorkerAddress& worker, std::string_view reason);
  // A worker's registration: a prior incarnation's death report made
  // visible (a line for standard error), the worker added (replacing an
  // earlier registration of the address), its instance type kept.
  MessageMaps handle_register_worker(const WorkerAddress& address, std::uint64_t nthreads,
                                     std::uint64_t memory_bytes, std::optional<std::uint64_t> memory_limit,
                                     std::optional<std::string> instance_type,
                                     const std::optional<std::string>& prior_death);
  // A worker's or client's connection ended: a worker is removed, a client
  // lets go of everything it asked for.
  MessageMaps handle_peer_disconnected(const SharedText& peer, std::string_view reason);
  // Drops every task and tells the workers to clear theirs; the requester
  // hears RestartComplete once every worker registered now has answered
  // StateCleared or left.
  MessageMaps handle_restart(const ClientId& client, std::uint64_t request_id);
  MessageMaps handle_state_cleared(const WorkerAddress& worker, std::uint64_t data_count,
                                   std::uint64_t spilled_count);
  MessageMaps handle_heartbeat(const WorkerAddress& worker, WorkerMetrics metrics);
  // A client's spans, phase events and process samples; says nothing back.
  void handle_client_telemetry(const ClientId& client, std::vector<SpanEventWire> spans,
                               std::vector<ClientEventWire> events, std::vector<ClientMetricsPoint> metrics);
  ServerFacts take_server_facts() { return std::exchange(facts_, {}); }

  // ---- the server's inputs besides messages
  // A line the scheduler itself logged, kept for the logs report.
  void record_log(LogEntry entry) { logs.push(std::move(entry)); }
  // Several such lines in order, taken from the list.
  void record_logs(std::vector<LogEntry>& entries) { logs.push_all(entries); }
  // The phase the server shows for a client while it answers the client's
  // expression submission; erased once the submission ends.
  void set_active_client_phase(const ClientId& client, ActiveClientPhase phase) {
    active_client_phases.insert_or_assign(client, std::move(phase));
  }
  void erase_active_client_phase(const ClientId& client) { active_client_phases.erase(client); }
  // What the task stream gathered since it was last taken, for the dashboard.
  std::vector<TaskStreamEvent> take_task_stream_events() { return task_stream.drain_events(); }
  std::map<std::uint64_t, WorkerActivityAccum> take_worker_activity() { return task_stream.drain_activity(); }

  // ---- reports' inputs (the reports themselves: core/scheduler/reports.hpp)
  void update_active_client_phase(const ClientId& client, std::string_view kind, const std::optional<TaskKey>& key,
                                  const std::vector<std::pair<std::string, std::string>>& metadata);


 private:
  // ---- lookups. Writable records are found only inside the state;
  // outside code reads through view() and changes the state through the
  // dispatch entry (tests with a state no input reaches: TableSetup).
  TaskState* task(const SharedText& key) { return tasks.get(key); }
  // The key's record: `found` while it is current, else looked up again.
  TaskState* task(const SharedText& key, const RecordRef<TaskState>& found) {
    TaskState* ts = found.current();
    return ts != nullptr ? ts : task(key);
  }
  // The record of each item's key (null where none), in order, found in one
  // loop so that the lookups' cache misses overlap; each record's first line
  // starts coming in too. Written into `out`, whose room is reused.
  template <class Items, class KeyOf>
  void find_tasks(const Items& items, KeyOf&& key_of, std::vector<RecordRef<TaskState>>& out) {
    out.resize(items.size());
    // The loop fetches eight keys ahead: start the first eight here.
    for (std::size_t i = 0; i < items.size() && i < 8; ++i) tasks.prefetch(key_of(items[i]));
    for (std::size_t i = 0; i < items.size(); ++i) {
      fetch_lookups_ahead(tasks, items, i, key_of);
      TaskState* ts = task(key_of(items[i]));
      if (ts != nullptr) __builtin_prefetch(ts);
      out[i] = RecordRef(ts);
    }
  }
  std::vector<RecordRef<TaskState>> find_tasks(const std::vector<TaskKey>& keys) {
    std::vector<RecordRef<TaskState>> out;
    find_tasks(keys, key_itself, out);
    return out;
  }
  const TaskState* task(const SharedText& key) const { return tasks.get(key); }
  SchedWorkerState* worker(const SharedText& addr) { return workers.find(addr); }
  const SchedWorkerState* worker(const SharedText& addr) const { return workers.find(addr); }

  // ---- steps of the operations above
  // The first member of the task's who_has that is a registered worker
  // (other than `except`, when given).
  std::optional<WorkerAddress> first_registered_holder(const TaskState& ts,
                                                       const WorkerAddress* except = nullptr) const;
  // Microseconds since creation at the current time: every event's stamp.
  std::uint64_t event_timestamp_us() const noexcept { return now_event_us_; }
  void update_free_thread(SchedWorkerState& ws);
  // The set's storage, kept for the next call of the engine unless a large
  // graph grew it.
  void keep_recommendation_storage(Recommendations& recs);
  // What every call of the engine ends with: progress made is published, and
  // the state checked when validation is on.
  void end_changes();
  // Runs the engine when anything was recommended; otherwise only keeps the
  // set's storage for the next one.
  void transitions_if_any(Recommendations&& recs, MessageMaps& into) {
    if (!recs.empty()) return transitions_into(std::move(recs), into);
    keep_recommendation_storage(recs);
  }
  void transition_into(const TaskKey& key, SchedulerTaskState to, Recommendations& recs,
                       ClientMessages& cmsgs, WorkerMessages& wmsgs);
  void detach_from_dependencies(const TaskKey& key, Recommendations& recs);
  void propagate_error(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs);
  void notify_dependents_and_clients(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                     ClientMessages& cmsgs, WorkerMessages& wmsgs);
  std::pair<std::optional<TaskKey>, TakeOutcome> take_current_pending_transfer(const TaskKey& key,
                                                                              const WorkerAddress& from,
                                                                              const WorkerAddress& to) {
    return book_.take_current_pending_transfer(key, from, to);
  }
  // The only holder `from` failed to send `key` to `to` too often: a value
  // it cannot serialize becomes the key's error, any other failure counts as
  // the value lost on it.
  void give_up_holder(const TaskKey& key, const WorkerAddress& from, const WorkerAddress& to,
                      const std::string& reason, Recommendations& recs, MessageMaps& maps);
  MessageMaps reject_scatter(const ClientId& client, const std::vector<TaskKey>& keys, std::string_view reason);
  // `worker`, a holder of `ts` asked for its value on behalf of `clients`,
  // could not send it: they ask the next holder, or get `exception` as the
  // key's error when none is left.
  MessageMaps handle_undeliverable_value(TaskState& ts, const WorkerAddress& worker,
                                         const std::vector<ClientId>& clients, std::string exception);
  // With validation on, checks every invariant and throws
  // StateValidationFailed on a violation.
  void validate_if_enabled() const;

  // handlers, one per supported change
  void released_to_waiting(TaskState& ts, const TaskKey& key, Recommendations& recs);
  void released_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs);
  void waiting_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                         WorkerMessages& wmsgs);
  void waiting_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs);
  void queued_to_released(const TaskKey& key, Recommendations& recs);
  void queued_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs);
  void processing_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                            WorkerMessages& wmsgs);
  void processing_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs, WorkerMessages& wmsgs);
  void processing_to_released(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs);
  void memory_to_released(TaskState& ts, const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs);
  void memory_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs, WorkerMessages& wmsgs);
  void erred_to_released(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs);
  // transition_into with a key owned by the call, so the change may free
  // every record holding the same text. `known` is the task's record when the
  // caller has it, else null.
  void apply_transition(TaskKey key, TaskState* known, SchedulerTaskState to, Recommendations& recs,
                        ClientMessages& cmsgs, WorkerMessages& wmsgs);
  // Undoes the worker-side bookkeeping of a Processing task; the worker's
  // record, or null when w is gone.
  SchedWorkerState* leave_processing(TaskState& ts, const WorkerAddress& w, bool had_waiting);
  // Withdraws `key` from worker `w`, whose run of it counts as holding a
  // thread until the worker answers.
  void cancel_compute_on(const WorkerAddress& w, const TaskKey& key, WorkerMessages& wmsgs);
  // Cancels the transfers and deliveries bringing these inputs to w.
  void stop_inputs_to(const TaskLinks& inputs, const WorkerAddress& w, WorkerMessages& wmsgs);
  // Forgets ts; inputs left unneeded and Released are added to `more`.
  void forget_one(TaskState& ts, Recommendations& recs, WorkerMessages& wmsgs, std::vector<RecordRef<TaskState>>& more);
  // Adds dep to ts's dependencies and ts to dep's dependents, with the
  // prefix count and the wide mark.
  void link_dependency(TaskState& ts, TaskState* dep) {
    ts.dependencies.push_back(dep);
    // A placeholder's dependents are counted once its key is submitted.
    if (!dep->dependents.insert(&ts) || dep->placeholder) return;
    count_dependent(*dep, ts, true);
    if (dep->dependents.size() >= kWideDependents) dep->wide = true;
  }
  // Removes ts from dep's dependents, with the prefix count; a placeholder
  // left without dependents is freed.
  void unlink_dependency(TaskState& ts, TaskState* dep);
  // Counts `dependent` under its prefix among dep's prefix's dependents
  // (add), or takes it off; tasks of one prefix are not counted.
  void count_dependent(const TaskState& dep, const TaskState& dependent, bool add) {
    if (dep.prefix == dependent.prefix || dep.prefix >= prefixes.size() || dependent.prefix >= prefixes.size()) return;
    auto& m = prefixes[dep.prefix].dependents;
    const SharedText& name = prefixes[dependent.prefix].name;
    if (add) {
      m[name] += 1;
      return;
    }
    auto pit = m.find(name);
    if (pit == m.end()) return;
    if (pit->second <= 1) {
      m.erase(pit);
    } else {
      --pit->second;
    }
  }
  // placement of a task on w (after the decision)
  void waiting_to_processing(TaskState& ts, WorkerMessages& wmsgs);
  // `known`: w's record when the caller has it, else null.
  // `deps`: ts's dependency records.
  void place_task(TaskState& ts, const WorkerAddress& w, SchedWorkerState* known, SchedulerTaskState entry_state,
                  std::span<const TaskState* const> deps, WorkerMessages& wmsgs);
  // An input of a task placed on w, to be sent there from source.
  // Borrows its texts from the input's record: orders live only while a
  // placement runs, and placing changes no input's holders.
  struct InputOrder {
    const WorkerAddress* source;
    const TaskKey* key;
    std::int64_t nbytes;
  };
  // Marks ts Processing on w (ws: w's record, or null), sends its ComputeTask,
  // asks w early for the result on behalf of waiting clients, and orders its
  // inputs. A speculative task counts as not yet runnable on w.
  void start_processing(TaskState& ts, const WorkerAddress& w, SchedWorkerState* ws, bool speculative,
                        std::span<const InputOrder> orders, std::span<const TaskState* const> deps,
                        WorkerMessages& wmsgs);
  void append_compute_task(const TaskState& ts, const WorkerAddress& w, std::span<const TaskState* const> deps,
                           WorkerMessages& wmsgs);
  // The placeholder standing for `key`, now its task's record (out of
  // missing_dependents, not yet in the task table); null when there is none.
  TaskState* take_placeholder(const TaskKey& key);
  // Gives a record that was a placeholder what its dependents mean to it.
  void link_missing_dependents(TaskState& ts, Recommendations& recs);
  // Records, once, that the dependent's group depends on the dependency's.
  void note_group_dependency(const TaskState& dependent, const TaskState& dependency);
  // The steps of ingest_graph: records for the graph's tasks (their
  // dependencies gathered in `edges`), the links between them, and the
  // wanted keys marked for the client (those already finished returned as
  // (erred, key)).
  void add_graph_tasks(std::vector<TaskSpec>& specs, const GroupArg& group, GraphEdges& edges,
                       Recommendations& recs);
  // The group of a task new to the table (entry: its place in the graph),
  // made at its first task; kNoGroup when it has none.
  std::uint32_t group_of_new_task(const TaskKey& key, std::size_t entry, std::uint32_t prefix, const GroupArg& group);
  // A fresh or released task takes the graph's dependencies in place of its own.
  void take_graph_links(TaskState& ts, std::vector<TaskKey> deps, std::size_t entry, GraphEdges& edges,
                        Recommendations& recs);
  void link_graph_edges(GraphEdges& edges);
  std::vector<std::pair<bool, TaskKey>> mark_wanted_keys(const std::vector<TaskKey>& wanted, const ClientId& client,
                                                         Recommendations& recs);
  void adopt_stray_copies(TaskState& ts);
  void free_stray_copies_of_released(const TaskKey& key, WorkerMessages& wmsgs);

  // One entry of a transition pass, the priority flattened so that `to` fits
  // in its padding.
  struct PassEntry {
    std::int64_t first;
    std::int32_t second;
    SchedulerTaskState to;
    TaskKey key;
    RecordRef<TaskState> ts;
  };
  // A pass entry's place in priority order; the slot breaks ties, as a
  // stable sort would.
  struct PassOrder {
    std::int64_t first;
    std::int32_t second;
    std::uint32_t slot;
    friend auto operator<=>(const PassOrder&, const PassOrder&) = default;
  };
  // The steps of one pass of transitions_into: the recommendations taken
  // into `pass` (one entry per record, the latest change winning; returns
  // how many named no record), their order by priority (`order` left empty
  // when the pass is in order already), and the changes applied (returns
  // how many).
  std::uint64_t gather_pass(Recommendations& recs, std::uint64_t pass_id, std::vector<PassEntry>& pass);
  static void order_pass(const std::vector<PassEntry>& pass, std::vector<PassOrder>& order);
  std::uint64_t apply_pass(std::vector<PassEntry>& pass, const std::vector<PassOrder>& order, std::uint64_t pass_id,
                           Recommendations& recs, MessageMaps& maps);
  // Storage kept between calls of the engine: its pass list, its order and
  // the recommendations it was handed.
  std::vector<PassEntry> pass_storage_;
  std::vector<PassOrder> pass_order_;
  Recommendations::Storage recs_storage_;
  // Off while an operation that calls transitions still has steps to take
  // (a worker removal re-routes its orders afterwards): the operation checks
  // the invariants itself once it is whole.
  bool validate_in_transitions_ = true;
  // The registered copy of a client's id (else the id itself): the tasks'
  // client sets hold that copy, and comparing two copies of one text is a
  // pointer comparison rather than a byte comparison per task.
  ClientId registered_copy(const ClientId& client) const {
    auto it = clients.find(client);
    return it != clients.end() ? it->first : client;
  }
  // The records of a batch of completions, empty between calls: each batch
  // would otherwise take a block large enough to make the allocator tidy
  // up all its small free blocks first.
  std::vector<RecordRef<TaskState>> finished_records_;
  // Worklist of forget_task, empty between calls.
  std::vector<RecordRef<TaskState>> forget_work_;
  // Scratch lists above this many entries are freed rather than kept: a
  // scheduler that ran one large graph holds no graph-sized memory after it.
  static constexpr std::size_t kKeptScratch = 4096;

  // Every task record. A pass holds pointers to its entries' records and
  // trusts one only while its generation is the one seen when it was read.
  RecordPool<TaskState> task_pool_;
  // Transition passes run so far: stamps TaskState::rec_pass.
  std::uint64_t pass_count_ = 0;
  // Prefix-queue entries made so far: the source of queue stamps.
  std::uint64_t queue_stamps_ = 0;

  // Drops every task and everything kept about tasks, leaving the workers,
  // clients and prefixes registered and the transfer book empty.
  void reset_tasks_for_restart();

  ServerFacts facts_;
  Time now_;
  std::uint64_t started_mono_ns_ = 0;
  std::uint64_t now_event_us_ = 0;
  // The transfer book over the tables and the clock above. Its count of
  // SendData orders tells a transitions call that made none that it has no
  // runs to merge.
  TransferBook book_;
  // The prefix get_or_create_prefix found last.
  std::uint32_t last_prefix_ = UINT32_MAX;
  // State changes begun so far, and the pass whose changes the engine is
  // applying (0 outside its loop): what the placement's gate memo is
  // stamped with.
  std::uint64_t changes_started_ = 0;
  std::uint64_t applying_pass_ = 0;
  // The worker choice over this state's view.
  Placement placement_;
};

}  // namespace zelkor::core::scheduler
