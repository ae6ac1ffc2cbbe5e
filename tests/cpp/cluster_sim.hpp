#pragma once
// A deterministic, single-threaded simulation of one scheduler state machine
// and several worker state machines talking to each other.
//
// Everything that would be input or output is a pending action: a message on
// a connection (kept in order per connection), an execution on an executor
// thread, a push between two workers, a spill or unspill (in order per
// worker), a receive-to-disk write, an I/O check. A seeded generator picks
// which pending action happens next, so one seed is one interleaving. Every
// message crosses the real encoder and decoder. What the runtimes do between
// the two machines (storing results before reporting them, the peer send
// task, landing received data, heartbeats, the transfer lease sweep) is
// modelled here after their behaviour, with faults injected on request.
//
// Both machines are checked after every step: the scheduler with its own
// validation, each worker against the invariants of its record.

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/notice_filter.hpp"
#include "client/unapplied_releases.hpp"
#include "core/scheduler/validator.hpp"
#include "core/wire/messages.hpp"
#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/outbound_shaping.hpp"
#include "core/scheduler/state.hpp"
#include "core/wire/value_failures.hpp"
#include "core/worker/driver.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::sim {

using scheduler::MessageMaps;
using scheduler::SchedulerState;
using worker::WorkerStateData;
namespace wev = worker::events;

struct SimFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TaskDef {
  std::string key;
  std::vector<std::string> deps;
  std::int64_t nbytes = 100;
  bool fails = false;
  // The value cannot be serialized: its holder can neither push it to a
  // peer nor send it to a client.
  bool unsendable = false;
  // Names the work: a key submitted again with another `run` is given other
  // work, whose value differs from the earlier one's.
  std::string run;
  // The only worker (by index) the task may run on.
  std::optional<std::size_t> on;
  // The work of each input when the task was submitted: the values its
  // execution must be given.
  std::map<std::string, std::string> input_payloads;

  // The task's payload, which is all an execution sees of it.
  std::string payload() const { return run.empty() ? key : key + "@" + run; }
};

struct Graph {
  std::vector<TaskDef> tasks;
  std::vector<std::string> wanted;

  TaskDef& add(std::string key, std::vector<std::string> deps = {}, std::int64_t nbytes = 100) {
    tasks.push_back(TaskDef{std::move(key), std::move(deps), nbytes, false, false, {}, {}, {}});
    return tasks.back();
  }
  const TaskDef* find(std::string_view key) const {
    for (const auto& t : tasks)
      if (t.key == key) return &t;
    return nullptr;
  }
  // Keys that may end either way: an unsendable value and what depends on
  // it fail when the value has to leave its worker.
  std::set<std::string> may_err() const {
    std::set<std::string> out;
    for (const auto& t : tasks) {
      bool maybe = t.unsendable;
      for (const auto& d : t.deps) maybe = maybe || out.contains(d);
      if (maybe) out.insert(t.key);
    }
    return out;
  }
  bool unsendable(std::string_view key) const {
    const TaskDef* t = find(key);
    return t != nullptr && t->unsendable;
  }
  // Keys that must end erred: failing tasks and everything downstream.
  std::set<std::string> expected_erred() const {
    std::set<std::string> out;
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& t : tasks) {
        if (out.contains(t.key)) continue;
        bool bad = t.fails;
        for (const auto& d : t.deps) bad = bad || out.contains(d);
        if (bad) grew = out.insert(t.key).second || grew;
      }
    }
    return out;
  }
};

struct Config {
  std::size_t workers = 3;
  std::uint64_t nthreads = 2;
  // With a limit every worker also has a spill directory.
  std::optional<std::uint64_t> memory_limit;
  std::uint64_t speculate_depth = 8;
  std::uint64_t transfer_credit_count = 0;
  // Fault rates, per peer push and per spill.
  double transfer_break = 0.0;  // the push fails and the sender reports it
  double transfer_lost = 0.0;   // the push vanishes; only the lease time-out notices
  double spill_fail = 0.0;
  std::uint64_t transfer_timeout_ns = 5'000'000'000ull;
  // Remove one worker once this many completions have reached the scheduler.
  std::optional<std::size_t> remove_worker_after;
  std::size_t max_steps = 60000;
};

// The value a task's payload produces; inputs are checked against it.
inline Bytes value_of(std::string_view payload) {
  std::string s = fmt::format("value of {}", payload);
  return Bytes(s.begin(), s.end());
}

inline std::string text_of(const DataValue& v) {
  if (const Bytes* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  return "<not bytes>";
}

class Cluster {
 public:
  struct Node {
    std::string name;  // for channel names and traces
    WorkerAddress addr;
    std::unique_ptr<WorkerStateData> st;
    bool alive = true;
    std::map<std::string, Bytes> disk;  // spill files by path
    bool io_check_pending = false;
  };

  struct ClientView {
    std::set<std::string> in_memory;
    std::set<std::string> erred;
    std::map<std::string, std::string> results;
    std::vector<std::uint64_t> restarts_completed;
  };

  Cluster(Config cfg, std::uint64_t seed) : cfg_(cfg), seed_(seed), rng_(seed) {
    scheduler::SchedulerSettings settings{.event_log_capacity = 10000,
                                          .speculate_depth = cfg_.speculate_depth,
                                          .transfer_credit_count = cfg_.transfer_credit_count};
    sched_ = std::make_unique<SchedulerState>(settings, scheduler::SchedulerTuning{},
                                              scheduler::Time{now_ns_, mono_ns_});
    for (std::size_t i = 0; i < cfg_.workers; ++i) {
      Node n;
      n.name = fmt::format("w{}", i);
      n.addr = WorkerAddress(fmt::format("tcp://10.0.0.{}:4000", i + 1));
      n.st = std::make_unique<WorkerStateData>(n.addr, cfg_.nthreads, worker::SpillSettings{}, cfg_.memory_limit);
      if (cfg_.memory_limit) {
        // Taking a spill directory never fails.
        (void)worker::step(*n.st, worker::inputs::SpillDirectory{fmt::format("/spill/{}", n.name)}, now_ns_);
      }
      nodes_.push_back(std::move(n));
    }
    send_from_client(to_scheduler::RegisterClient{client_});
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      to_scheduler::RegisterWorker reg;
      reg.address = nodes_[i].addr;
      reg.nthreads = cfg_.nthreads;
      reg.memory_bytes = 1ull << 34;
      reg.memory_limit = cfg_.memory_limit;
      send_from_worker(i, std::move(reg));
    }
  }

  SchedulerState& scheduler() { return *sched_; }
  // A number below `n` from the interleaving's generator.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::vector<Node>& nodes() { return nodes_; }
  const ClientView& client() const { return client_view_; }
  std::size_t steps() const { return steps_; }
  std::size_t lost_transfers() const { return lost_transfers_; }
  std::size_t broken_transfers() const { return broken_transfers_; }
  std::size_t spills() const { return spills_; }
  std::size_t unspills() const { return unspills_; }
  std::size_t removed_workers() const { return removed_; }
  std::uint64_t pauses() const {
    std::uint64_t n = 0;
    for (const auto& node : nodes_) n += node.st->view().pause_count();
    return n;
  }

  // Graphs accumulate: a later one may use the keys of an earlier one.
  void submit(const Graph& g) {
    graph_.tasks.insert(graph_.tasks.end(), g.tasks.begin(), g.tasks.end());
    for (const auto& t : g.tasks) defs_[t.key] = t;
    for (const auto& t : g.tasks) {
      TaskDef& run = runs_[t.payload()] = t;
      for (const auto& d : t.deps) run.input_payloads[d] = defs_.contains(d) ? defs_.at(d).payload() : d;
    }
    graph_.wanted.insert(graph_.wanted.end(), g.wanted.begin(), g.wanted.end());
    to_scheduler::UpdateGraph ug;
    ug.client = client_;
    std::int64_t order = static_cast<std::int64_t>(graph_.tasks.size());
    for (const auto& t : g.tasks) {
      TaskSpec s;
      s.key = TaskKey(t.key);
      s.run_spec = SharedBytes(std::string_view(t.payload()));
      for (const auto& d : t.deps) s.dependencies.emplace_back(d);
      s.priority = TaskPriority{order++, 0};
      if (t.on) s.worker_restrictions = std::vector<WorkerAddress>{nodes_.at(*t.on).addr};
      ug.tasks.push_back(std::move(s));
    }
    for (const auto& k : g.wanted) ug.keys.emplace_back(k);
    send_from_client(std::move(ug));
  }

  // Runs until nothing but heartbeats happens for longer than the transfer
  // time-out. Throws SimFailure on any broken check.
  // Runs at most `n` steps, stopping early when nothing is pending.
  void run_steps(std::size_t n) {
    run_until([] { return false; }, n);
  }

  // Runs until `done` holds, at most `n` steps; false when it never did.
  bool run_until(const std::function<bool()>& done, std::size_t n = 10000) {
    for (std::size_t k = 0; k < n && has_pending(); ++k) {
      if (done()) return true;
      run_one();
      ++steps_;
      advance(std::uniform_int_distribution<std::uint64_t>(10'000, 2'000'000)(rng_));
    }
    return done();
  }

  void run_until_quiet() {
    const std::uint64_t idle_limit = cfg_.transfer_timeout_ns / kTickNs + 3;
    std::uint64_t idle_ticks = 0;
    while (true) {
      if (steps_ > cfg_.max_steps) die("step limit reached: the cluster never settles");
      if (now_ns_ >= next_tick_ns_) {
        // A lease time-out is progress even when it sends nothing.
        if (tick()) idle_ticks = 0;
        next_tick_ns_ += kTickNs;
        if (++idle_ticks > idle_limit) break;
        continue;
      }
      if (!has_pending()) {
        advance(next_tick_ns_ - now_ns_);
        continue;
      }
      bool heartbeat = run_one();
      ++steps_;
      if (!heartbeat) idle_ticks = 0;
      maybe_remove_worker();
      advance(std::uniform_int_distribution<std::uint64_t>(10'000, 2'000'000)(rng_));
    }
  }

  // The whole scenario: run the graph, check it settled, fetch the wanted
  // results, release them and check that nothing is left behind.
  void run_graph(const Graph& g) {
    submit(g);
    run_until_quiet();
    check_settled();
    fetch_wanted();
    release_wanted();
  }

  void check_settled() {
    const auto erred = graph_.expected_erred();
    const auto may_err = graph_.may_err();
    for (const auto& k : graph_.wanted) {
      const scheduler::TaskState* ts = sched_->view().task(SharedText(k));
      if (!ts) die(fmt::format("wanted key {} is unknown to the scheduler", k));
      const bool must_err =
          erred.contains(k) || (may_err.contains(k) && ts->state == SchedulerTaskState::Erred);
      const auto want = must_err ? SchedulerTaskState::Erred : SchedulerTaskState::Memory;
      if (ts->state != want)
        die(fmt::format("wanted key {} ended {} instead of {}\n{}", k, to_text(ts->state), to_text(want),
                        describe(*ts)));
      if (must_err && !client_view_.erred.contains(k)) die(fmt::format("client never heard that {} erred", k));
      if (!must_err && !client_view_.in_memory.contains(k))
        die(fmt::format("client never heard that {} is in memory", k));
    }
    for (const auto& [key, ts] : sched_->view().tasks()) {
      switch (ts->state) {
        case SchedulerTaskState::Waiting:
        case SchedulerTaskState::Queued:
        case SchedulerTaskState::NoWorker:
        case SchedulerTaskState::Processing:
          die(fmt::format("task {} is stuck in {}\n{}", key.view(), to_text(ts->state), describe(*ts)));
        case SchedulerTaskState::Memory:
          for (const auto& w : ts->who_has.to_vector()) check_replica(key, w);
          break;
        default:
          break;
      }
    }
    for (auto& n : nodes_) {
      if (!n.alive) continue;
      const worker::WorkerStateView st = n.st->view();
      if (!st.executing().empty() || !st.ready().empty() || !st.waiting().empty() || !st.waiting_on_disk().empty())
        die(fmt::format("{} still has work: executing={} {} ready={} waiting={} on disk={}", n.name,
                        st.executing().size(), worker::key_set_text(st.executing()), st.ready().size(),
                        st.waiting().size(),
                        st.waiting_on_disk().size()));
      for (const auto& [key, _] : st.data()) check_known_replica(n, key);
      for (const auto& [key, _] : st.spilled()) check_known_replica(n, key);
      check_disk(n);
    }
  }

  // The same, asking for the results right after submitting the graph.
  void run_graph_fetching_early(const Graph& g) {
    submit(g);
    ask_for_wanted();
    run_until_quiet();
    check_settled();
    check_results();
    release_wanted();
  }

  void fetch_wanted() {
    ask_for_wanted();
    run_until_quiet();
    check_results();
  }

  void ask_for_wanted() {
    const auto erred = graph_.expected_erred();
    to_scheduler::ClientDesires cd;
    cd.client = client_;
    for (const auto& k : graph_.wanted)
      if (!erred.contains(k)) cd.keys.emplace_back(k);
    if (!cd.keys.empty()) send_from_client(std::move(cd));
  }

  void check_results() {
    const auto erred = graph_.expected_erred();
    const auto may_err = graph_.may_err();
    for (const auto& key : graph_.wanted) {
      if (erred.contains(key)) continue;
      const TaskKey k(key);
      // A value that cannot be sent reaches the client as an error.
      const scheduler::TaskState* ts = sched_->view().task(k);
      if (may_err.contains(key) && (graph_.unsendable(key) || (ts && ts->state == SchedulerTaskState::Erred))) {
        if (!client_view_.erred.contains(key)) die(fmt::format("client never heard that {} cannot be had", key));
        if (client_view_.results.contains(key)) die(fmt::format("client received a value for {}", key));
        continue;
      }
      if (client_view_.erred.contains(key)) die(fmt::format("client took an error for {}, which has a value", key));
      auto it = client_view_.results.find(k.str());
      if (it == client_view_.results.end()) die(fmt::format("client never received the value of {}", k.view()));
      if (it->second != text_of(expected_value(k.view())))
        die(fmt::format("client received a wrong value for {}: {}", k.view(), it->second));
    }
  }

  // The client lets go of every wanted key; the graph is forgotten.
  void drop_wanted() {
    to_scheduler::ClientReleasesKeys rel;
    rel.client = client_;
    for (const auto& k : graph_.wanted) {
      rel.keys.emplace_back(k);
      releases_.release(rel.keys.back(), [] {});
    }
    send_from_client(std::move(rel));
    graph_ = Graph{};
    client_view_ = ClientView{};
  }

  void release_wanted() {
    drop_wanted();
    run_until_quiet();
    if (!sched_->view().tasks().empty()) {
      std::string left;
      for (const auto& [k, ts] : sched_->view().tasks()) left += fmt::format(" {}({})", k.view(), to_text(ts->state));
      die("tasks left after every wanted key was released:" + left);
    }
    for (auto& n : nodes_) {
      if (!n.alive) continue;
      const worker::WorkerStateView st = n.st->view();
      if (!st.tasks().empty() || !st.data().empty() || !st.spilled().empty())
        die(fmt::format("{} keeps {} task records, {} values and {} spilled values after release", n.name,
                        st.tasks().size(), st.data().size(), st.spilled().size()));
      if (!n.disk.empty()) die(fmt::format("{} leaks {} spill files after release", n.name, n.disk.size()));
    }
  }

  // The client restarts the cluster, whatever is running or on its way: the
  // scheduler and every worker end with nothing, the client hears that the
  // restart completed, and the cluster takes new work as before.
  void restart(std::uint64_t request_id) {
    send_from_client(to_scheduler::Restart{client_, request_id});
    run_until_quiet();
    const auto& done = client_view_.restarts_completed;
    if (std::count(done.begin(), done.end(), request_id) != 1)
      die(fmt::format("restart {} completed {} times", request_id, std::count(done.begin(), done.end(), request_id)));
    if (!sched_->view().tasks().empty()) die(fmt::format("{} tasks left after a restart", sched_->view().tasks().size()));
    if (!sched_->view().pending_restarts().empty()) die("a restart is still pending after every worker answered");
    for (std::size_t i = 0; i < sched_->view().workers().size(); ++i) {
      const scheduler::SchedWorkerState& w = sched_->view().workers().at(i);
      if (w.incoming_count != 0 || w.incoming_bytes != 0 || !w.outbound.empty())
        die(fmt::format("{} still counts {} transfers ({} bytes, {} deferred) after a restart", w.address.view(),
                        w.incoming_count, w.incoming_bytes, w.outbound.size()));
    }
    for (auto& n : nodes_) {
      if (!n.alive) continue;
      const worker::WorkerStateView st = n.st->view();
      if (!st.tasks().empty() || !st.data().empty() || !st.spilled().empty() || !n.disk.empty())
        die(fmt::format("{} keeps {} task records, {} values, {} spilled values and {} files after a restart",
                        n.name, st.tasks().size(), st.data().size(), st.spilled().size(), n.disk.size()));
    }
    graph_ = Graph{};
    client_view_ = ClientView{};
  }

  // The scheduler's and the workers' view of a task and its inputs.
  std::string describe(const scheduler::TaskState& ts) const {
    std::string out;
    auto one = [&](const scheduler::TaskState& t) {
      out += fmt::format("  scheduler: {} {} waiting_on={} who_has={} processing_on={}\n", t.key.view(),
                         to_text(t.state), t.waiting_on.to_text(), t.who_has.to_text(),
                         t.processing_on ? t.processing_on->str() : "-");
      for (const auto& n : nodes_) {
        auto r = n.st->view().tasks().find(t.key);
        const bool held = n.st->view().data().contains(t.key) || n.st->view().spilled().contains(t.key);
        if (r != n.st->view().tasks().end() || held)
          out += fmt::format("    {}{}: record {} held={}\n", n.name, n.alive ? "" : " (dead)",
                             r != n.st->view().tasks().end() ? std::string(to_text(r->second.state)) : "none", held);
      }
    };
    // The task, its inputs, and the inputs of those not in memory.
    std::set<std::string> seen;
    std::function<void(const scheduler::TaskState&, int)> walk = [&](const scheduler::TaskState& t, int depth) {
      if (!seen.insert(t.key.str()).second) return;
      one(t);
      if (depth == 0 || (depth < 3 && t.state == SchedulerTaskState::Memory)) return;
      for (const auto* d : t.dependencies) {
        if (const auto* dt = scheduler::known(d))
          walk(*dt, depth - 1);
        else
          out += fmt::format("  scheduler: {} unknown\n", d->key.view());
      }
    };
    walk(ts, 3);
    return out;
  }

  [[noreturn]] void die(const std::string& what) const {
    std::ostringstream os;
    os << "seed " << seed_ << ", step " << steps_ << ": " << what << "\nlast steps:";
    for (const auto& t : trace_) os << "\n  " << t;
    throw SimFailure(os.str());
  }

 private:
  static constexpr std::uint64_t kTickNs = 1'000'000'000ull;
  using Action = std::function<void()>;
  struct Pending {
    Action run;
    std::string what;
    bool heartbeat = false;
  };

  // ---- the pending actions

  void push_ordered(const std::string& channel, std::string what, Action a, bool heartbeat = false) {
    channels_[channel].push_back(Pending{std::move(a), std::move(what), heartbeat});
  }
  void push_any(std::string what, Action a) { bag_.push_back(Pending{std::move(a), std::move(what), false}); }

  bool has_pending() const {
    if (!bag_.empty()) return true;
    for (const auto& [_, q] : channels_)
      if (!q.empty()) return true;
    return false;
  }

  // Runs one pending action chosen at random; true when it was a heartbeat.
  bool run_one() {
    std::vector<std::deque<Pending>*> ready;
    for (auto& [_, q] : channels_)
      if (!q.empty()) ready.push_back(&q);
    const std::size_t n = ready.size() + bag_.size();
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    Pending p;
    if (pick < ready.size()) {
      p = std::move(ready[pick]->front());
      ready[pick]->pop_front();
    } else {
      const std::size_t i = pick - ready.size();
      p = std::move(bag_[i]);
      bag_[i] = std::move(bag_.back());
      bag_.pop_back();
    }
    if (!p.heartbeat) {
      trace_.push_back(p.what);
      if (trace_.size() > (full_trace_ ? 1000000 : 60)) trace_.pop_front();
    }
    quiet_action_ = false;
    p.run();
    return p.heartbeat || quiet_action_;
  }

  void advance(std::uint64_t ns) {
    now_ns_ += ns;
    mono_ns_ += ns;
  }

  // ---- connections

  static Message decode(const Bytes& bytes, const std::string& what) {
    auto m = Message::deserialize(bytes);
    if (!m) throw SimFailure(fmt::format("{}: the decoder refused an encoded message: {}", what, m.error().message));
    return std::move(*m);
  }

  void send_from_client(SchedulerMessage msg) {
    std::string what = "client -> scheduler: " + brief(msg);
    auto bytes = encode_message(Message(ToScheduler{std::move(msg)}));
    push_ordered("client>s", std::move(what), [this, bytes = std::move(bytes)] { deliver_to_scheduler(bytes); });
  }

  void send_from_worker(std::size_t i, SchedulerMessage msg) {
    const bool heartbeat = std::holds_alternative<to_scheduler::Heartbeat>(msg);
    std::string what = fmt::format("{} -> scheduler: {}", nodes_[i].name, brief(msg));
    auto bytes = encode_message(Message(ToScheduler{std::move(msg)}));
    push_ordered(
        nodes_[i].name + ">s", std::move(what), [this, bytes = std::move(bytes)] { deliver_to_scheduler(bytes); },
        heartbeat);
  }

  // A message's text form, cut short for traces.
  template <class T>
  static std::string brief(const T& m) {
    std::string t = text_form(m);
    if (t.size() > 160) t = t.substr(0, 157) + "...";
    return t;
  }

  std::optional<std::size_t> node_index(std::string_view addr) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].addr == addr) return i;
    return std::nullopt;
  }

  // ---- the scheduler side: what its server does with each message

  void deliver_to_scheduler(const Bytes& bytes) {
    Message m = decode(bytes, "scheduler inbound");
    auto* ts = std::get_if<ToScheduler>(&m);
    if (!ts) die("a scheduler-bound frame held another message family");
    if (std::holds_alternative<to_scheduler::TaskFinished>(ts->msg)) {
      ++completions_;
    } else if (const auto* many = std::get_if<to_scheduler::TasksFinished>(&ts->msg)) {
      completions_ += many->tasks.size();
    }
    MessageMaps out = scheduler::handle_scheduler_message(*sched_, std::move(ts->msg), scheduler::Time{now_ns_, mono_ns_});
    validate_scheduler();
    route(std::move(out));
  }

  void validate_scheduler() {
    if (auto err = try_validate_state(sched_->view())) die("scheduler state invalid: " + err->to_text());
  }

  // The server's senders: each result goes out as one batch, shaped; messages
  // for peers that are gone are dropped.
  void route(MessageMaps&& maps) {
    for (auto& [w, msgs] : maps.worker_messages) {
      auto i = node_index(w);
      if (!i) die(fmt::format("scheduler wrote to unknown worker {}", w.view()));
      if (!nodes_[*i].alive) continue;
      std::vector<WorkerMessage> folded = scheduler::shape_worker_batch(std::move(msgs));
      for (auto& m : folded) {
        std::string what = fmt::format("scheduler -> {}: {}", nodes_[*i].name, brief(m));
        auto bytes = encode_message(Message(ToWorker{w, std::move(m)}));
        push_ordered("s>" + nodes_[*i].name, std::move(what),
                     [this, i = *i, bytes = std::move(bytes)] { deliver_to_worker(i, bytes); });
      }
    }
    for (auto& [c, msgs] : maps.client_messages) {
      if (c != client_) die(fmt::format("scheduler wrote to unknown client {}", c.view()));
      // Regrouped as the scheduler's sender queues and writes them.
      msgs = scheduler::shape_client_batch(scheduler::gather_key_notices(std::move(msgs)));
      for (auto& m : msgs) {
        std::string what = "scheduler -> client: " + brief(m);
        auto bytes = encode_message(Message(ToClient{c, std::move(m)}));
        push_ordered("s>client", std::move(what), [this, bytes = std::move(bytes)] { deliver_to_client(bytes); });
      }
    }
  }

  void deliver_to_client(const Bytes& bytes) {
    Message m = decode(bytes, "client inbound");
    auto* tc = std::get_if<ToClient>(&m);
    if (!tc) die("a client-bound frame held another message family");
    // The client's own rule drops the notices of runs it let go of.
    bool keep = false;
    releases_.hold([&](const ::zelkor::client::UnappliedReleases::Held& held) {
      keep = ::zelkor::client::keep_notice(held, tc->msg);
    });
    if (!keep) return;
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, to_client::KeyInMemory>) {
            client_view_.in_memory.insert(msg.key.str());
          } else if constexpr (std::is_same_v<T, to_client::KeysInMemory>) {
            for (const auto& k : msg.keys) client_view_.in_memory.insert(k.str());
          } else if constexpr (std::is_same_v<T, to_client::TaskErred>) {
            client_view_.erred.insert(msg.key.str());
          } else if constexpr (std::is_same_v<T, to_client::TaskResult>) {
            take_result(msg.key, msg.value);
          } else if constexpr (std::is_same_v<T, to_client::TaskResults>) {
            for (const auto& r : msg.results) take_result(r.key, r.value);
          } else if constexpr (std::is_same_v<T, to_client::RestartComplete>) {
            client_view_.restarts_completed.push_back(msg.request_id);
          }
        },
        tc->msg.as_variant());
  }

  // A value the client takes must be that of the key's latest work: a value
  // of a run it let go of would stand for the new one.
  void take_result(const TaskKey& key, const SerializedValue& value) {
    std::string text(value.header.begin(), value.header.end());
    const bool wanted = std::find(graph_.wanted.begin(), graph_.wanted.end(), key.str()) != graph_.wanted.end();
    if (wanted && text != text_of(expected_value(key.view())))
      die(fmt::format("client took {} for {}, whose latest work is {}", text, key.view(),
                      defs_.contains(key.str()) ? defs_.at(key.str()).payload() : key.str()));
    client_view_.results[key.str()] = std::move(text);
  }

  // ---- the worker side: what its runtime does around the state machine

  void deliver_to_worker(std::size_t i, const Bytes& bytes) {
    Node& n = nodes_[i];
    if (!n.alive) return;
    Message m = decode(bytes, "worker inbound");
    auto* tw = std::get_if<ToWorker>(&m);
    if (!tw || tw->worker != n.addr) die("a worker-bound frame was not addressed to its worker");
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          namespace tw = to_worker;
          if constexpr (std::is_same_v<T, tw::ReceiveData>) {
            land(i, std::move(msg));
          } else if constexpr (std::is_constructible_v<decltype(worker::inputs::SchedulerRequest::message), T&&>) {
            feed(i, worker::inputs::SchedulerRequest{std::move(msg)});
          } else {
            die("the scheduler sent a worker " + brief(msg));
          }
        },
        tw->msg.as_variant());
  }

  // One step of the worker's driver, its instructions carried out.
  worker::StepResult feed(std::size_t i, worker::WorkerInput in) {
    Node& n = nodes_[i];
    auto r = worker::step(*n.st, std::move(in), now_ns_);
    if (!r) die(fmt::format("{} failed fatally: {}", n.name, r.error().message));
    check_worker(n);
    execute(i, std::move(r->instructions));
    return std::move(*r);
  }

  // Carries out one instruction list: spills and unspills after the rest.
  void execute(std::size_t i, worker::Instructions list) {
    Node& n = nodes_[i];
    std::vector<worker::Unspill> unspills;
    std::vector<worker::SpillToDisk> spill_orders;
    for (auto& ins : list) {
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, worker::Execute>) {
              start_execution(i, std::move(x));
            } else if constexpr (std::is_same_v<T, worker::SendToScheduler>) {
              if (const auto* e = std::get_if<to_scheduler::TaskErred>(&x.message);
                  e != nullptr && e->traceback.starts_with("Worker invariant violation"))
                die(fmt::format("{}: {}", n.name, e->traceback));
              send_from_worker(i, std::move(x.message));
            } else if constexpr (std::is_same_v<T, worker::SendDataForClients>) {
              to_scheduler::DataForClients out;
              for (const auto& k : x.keys) {
                std::optional<Bytes> v = read_value(n, k);
                if (v && unsendable(k)) {
                  const std::string text = unserializable_value_text(k.view(), "cannot pickle");
                  send_from_worker(i, to_scheduler::TaskErred{k, n.addr, Bytes(text.begin(), text.end()), text});
                } else if (v) {
                  out.data.push_back(DataForClientSpec{k, SerializedValue{std::move(*v), {}, {}, {}}, x.client, {}});
                }
              }
              if (!out.data.empty()) send_from_worker(i, std::move(out));
            } else if constexpr (std::is_same_v<T, worker::SendDataToWorker>) {
              std::string what = fmt::format("{} send task to {}", n.name, x.to_worker.view());
              push_any(what, [this, i, keys = std::move(x.keys), to = std::move(x.to_worker)] {
                send_task(i, keys, to);
              });
            } else if constexpr (std::is_same_v<T, worker::SendSpilledToWorker>) {
              std::string what = fmt::format("{} spilled send of {} to {}", n.name, x.key.view(), x.to_worker.view());
              // Looked up by key when the send runs: the file may have been
              // read back and deleted meanwhile, the value being in memory.
              push_any(what, [this, i, x = std::move(x)] { send_task(i, {x.key}, x.to_worker); });
            } else if constexpr (std::is_same_v<T, worker::SpillToDisk>) {
              spill_orders.push_back(std::move(x));
            } else if constexpr (std::is_same_v<T, worker::Unspill>) {
              unspills.push_back(std::move(x));
            } else if constexpr (std::is_same_v<T, worker::DeleteSpillFile>) {
              if (n.disk.erase(x.path) == 0) die(fmt::format("{} deletes spill file {} that does not exist", n.name, x.path));
            }
          },
          ins);
    }
    for (auto& u : unspills) {
      ++unspills_;
      push_ordered(n.name + ":unspill", fmt::format("{} unspill of {}", n.name, u.key.view()), [this, i, u] {
        Node& n = nodes_[i];
        if (!n.alive) return;
        auto f = n.disk.find(u.path);
        if (f == n.disk.end())
          feed(i, wev::UnspillFailed{u.key, "No such file or directory"});
        else
          feed(i, wev::UnspillComplete{u.key, DataValue(f->second)});
      });
    }
    for (auto& s : spill_orders) {
      ++spills_;
      // The runtime takes the value out of memory when it submits the spill.
      std::optional<Bytes> value;
      if (auto d = n.st->view().data().find(s.key); d != n.st->view().data().end()) value = std::get<Bytes>(d->second);
      const bool fails = std::bernoulli_distribution(cfg_.spill_fail)(rng_);
      push_ordered(n.name + ":spill", fmt::format("{} spill of {}", n.name, s.key.view()), [this, i, s, value, fails] {
        Node& n = nodes_[i];
        if (!n.alive) return;
        if (!value) {
          feed(i, wev::SpillFailed{s.key, "Key not found in data"});
        } else if (fails) {
          feed(i, wev::SpillFailed{s.key, "No space left on device"});
        } else {
          if (n.disk.contains(s.path)) die(fmt::format("{} spills {} over an existing file {}", n.name, s.key.view(), s.path));
          n.disk[s.path] = *value;
          feed(i, wev::SpillComplete{s.key, s.path});
        }
      });
    }
  }

  // The value the key's latest work produces.
  Bytes expected_value(std::string_view key) const {
    auto found = defs_.find(std::string(key));
    return value_of(found == defs_.end() ? std::string(key) : found->second.payload());
  }

  bool unsendable(const TaskKey& k) const {
    auto found = defs_.find(k.str());
    return found != defs_.end() && found->second.unsendable;
  }

  std::optional<Bytes> read_value(const Node& n, const TaskKey& k) const {
    if (auto d = n.st->view().data().find(k); d != n.st->view().data().end()) return std::get<Bytes>(d->second);
    if (auto s = n.st->view().spilled().find(k); s != n.st->view().spilled().end()) {
      auto f = n.disk.find(s->second.path);
      if (f == n.disk.end()) die(fmt::format("{} lists {} as spilled to {}, which does not exist", n.name, k.view(), s->second.path));
      return f->second;
    }
    return std::nullopt;
  }

  // The run's own definition, named by its payload: a run the client has let
  // go of may still execute after the key was given other work.
  void start_execution(std::size_t i, worker::Execute x) {
    Node& n = nodes_[i];
    const std::string payload(x.run_spec.view());
    auto found = runs_.find(payload);
    const TaskDef* def = found == runs_.end() ? nullptr : &found->second;
    if (!def) die(fmt::format("{} executes {} ({}), which no graph holds", n.name, x.key.view(), payload));
    if (x.inputs.size() != def->deps.size()) die(fmt::format("{} executes {} with {} inputs instead of {}", n.name, x.key.view(), x.inputs.size(), def->deps.size()));
    for (const auto& d : def->deps) {
      auto in = x.inputs.find(SharedText(d));
      if (in == x.inputs.end()) die(fmt::format("{} executes {} without its input {}", n.name, x.key.view(), d));
      if (text_of(in->second) != text_of(value_of(def->input_payloads.at(d))))
        die(fmt::format("{} executes {} with a wrong value for {}: {}", n.name, payload, d, text_of(in->second)));
    }
    std::string what = fmt::format("{} execution of {} ends", n.name, x.key.view());
    push_any(what, [this, i, key = x.key, id = x.dispatch_id, payload] { finish_execution(i, key, id, payload); });
  }

  // The result loop: what the executor hands back goes to the driver, which
  // drops stale outcomes and stores values before their completion.
  void finish_execution(std::size_t i, const TaskKey& key, std::uint64_t dispatch_id, const std::string& payload) {
    Node& n = nodes_[i];
    if (!n.alive) return;
    const TaskDef& def = runs_.at(payload);
    if (def.fails) {
      std::string exc = "boom " + def.key;
      feed(i, worker::inputs::ExecutionErred{key, dispatch_id, Bytes(exc.begin(), exc.end()),
                                             "Traceback (most recent call last):\nValueError: boom"});
      return;
    }
    std::vector<Startstop> ss{Startstop{StartstopAction::Compute, now_ns_ - 1'000'000, now_ns_}};
    feed(i, worker::inputs::ExecutionFinished{key, dispatch_id, DataValue(value_of(payload)), def.nbytes, 7,
                                              std::move(ss)});
  }

  // The peer send task: looks the values up when it runs, reports what it
  // cannot find, and pushes the rest (or fails, or loses it).
  void send_task(std::size_t i, const std::vector<TaskKey>& keys, const WorkerAddress& to) {
    Node& n = nodes_[i];
    if (!n.alive) return;
    to_worker::ReceiveData rd;
    rd.from_worker = n.addr;
    std::vector<TaskKey> missing;
    for (const auto& k : keys) {
      std::optional<Bytes> v = read_value(n, k);
      if (!v) {
        missing.push_back(k);
        continue;
      }
      if (unsendable(k)) {
        send_from_worker(i, to_scheduler::TransferFailed{{k}, n.addr, to,
                                                         unserializable_value_text(k.view(), "cannot pickle")});
        continue;
      }
      auto size = n.st->view().data_sizes().find(k);
      rd.keys.push_back(to_worker::ReceivedValue{k, SerializedValue{std::move(*v), {}, {}, {}},
                                                 size == n.st->view().data_sizes().end() ? 0 : size->second,
                                                 n.st->view().held_run(k)});
    }
    if (!missing.empty())
      send_from_worker(i, to_scheduler::TransferFailed{missing, n.addr, to, "data not found on source worker"});
    if (rd.keys.empty()) return;
    std::vector<TaskKey> sent;
    for (const auto& v : rd.keys) sent.push_back(v.key);
    const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    if (r < cfg_.transfer_break) {
      ++broken_transfers_;
      send_from_worker(i, to_scheduler::TransferFailed{sent, n.addr, to, "peer send pipeline closed before write"});
      return;
    }
    if (r < cfg_.transfer_break + cfg_.transfer_lost) {
      ++lost_transfers_;
      return;
    }
    auto j = node_index(to);
    if (!j) die(fmt::format("{} told to send to unknown worker {}", n.name, to.view()));
    std::string what = fmt::format("{} -> {} push of {} keys", n.name, nodes_[*j].name, sent.size());
    auto bytes = encode_message(Message(ToWorker{to, WorkerMessage(std::move(rd))}));
    push_ordered(n.name + ">" + nodes_[*j].name, std::move(what),
                 [this, i, j = *j, bytes = std::move(bytes), sent = std::move(sent)] {
                   if (!nodes_[j].alive) {
                     // The write to a departed peer breaks.
                     if (nodes_[i].alive)
                       send_from_worker(i, to_scheduler::TransferFailed{sent, nodes_[i].addr, nodes_[j].addr,
                                                                        "peer send pipeline closed before write"});
                     return;
                   }
                   deliver_to_worker(j, bytes);
                 });
  }

  // Landing pushed values: into memory, or straight into spill files when
  // memory is already tight. The process's memory follows the values held.
  void land(std::size_t i, to_worker::ReceiveData rd) {
    Node& n = nodes_[i];
    feed(i, worker::inputs::MemorySample{n.st->view().managed_bytes()});
    worker::inputs::LandingRequest req;
    for (const auto& v : rd.keys) {
      req.entries.push_back({v.key, v.nbytes});
      req.in_flight_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(v.nbytes, 0));
    }
    const worker::LandingPlan plan = *feed(i, std::move(req)).landing;
    if (plan.to_disk) {
      std::vector<std::pair<wev::ReceivedFile, Bytes>> files;
      for (std::size_t k = 0; k < rd.keys.size(); ++k) {
        auto& v = rd.keys[k];
        files.emplace_back(wev::ReceivedFile{plan.paths[k], v.key, v.nbytes, v.run}, std::move(v.value.header));
      }
      push_any(fmt::format("{} receive-to-disk of {} keys", n.name, files.size()),
               [this, i, files = std::move(files), from = rd.from_worker] {
                 Node& n = nodes_[i];
                 if (!n.alive) return;
                 worker::inputs::LandedOnDisk landed;
                 landed.written.from_worker = from;
                 for (const auto& [f, bytes] : files) {
                   n.disk[f.path] = bytes;
                   landed.written.files.push_back(f);
                 }
                 if (feed(i, std::move(landed)).kick_io) kick_io(i);
               });
      return;
    }
    worker::inputs::LandInMemory in;
    in.received.from_worker = rd.from_worker;
    for (auto& v : rd.keys)
      in.received.values.push_back(wev::ReceivedValue{DataValue(std::move(v.value.header)), v.key, v.nbytes, v.run});
    if (feed(i, std::move(in)).kick_io) kick_io(i);
  }

  void kick_io(std::size_t i) {
    Node& n = nodes_[i];
    if (n.io_check_pending) return;
    n.io_check_pending = true;
    push_any(n.name + " I/O check", [this, i] {
      Node& n = nodes_[i];
      n.io_check_pending = false;
      if (!n.alive) return;
      auto r = worker::step(*n.st, worker::inputs::IoCheck{}, now_ns_);
      if (!r) die(fmt::format("{} failed fatally: {}", n.name, r.error().message));
      check_worker(n);
      quiet_action_ = r->instructions.empty();  // a check that finds nothing to do is no progress
      execute(i, std::move(r->instructions));
    });
  }

  // Once a (simulated) second: every live worker samples its memory and
  // sends a heartbeat; the scheduler sweeps the transfer leases.
  // True when a transfer lease expired.
  bool tick() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& n = nodes_[i];
      if (!n.alive) continue;
      const worker::WorkerStateView st = n.st->view();
      if (feed(i, worker::inputs::MemorySample{st.managed_bytes()}).kick_io) kick_io(i);
      WorkerMetrics m;
      m.timestamp_ns = now_ns_;
      m.memory_bytes = st.process_memory_bytes();
      m.managed_memory_bytes = st.managed_bytes();
      m.data_count = st.data().size();
      m.spilled_count = st.spilled().size();
      m.spilled_bytes = st.current_spilled_bytes();
      m.ready_count = st.ready().size();
      m.executing_count = st.executing().size();
      m.waiting_on_disk_count = st.waiting_on_disk().size();
      m.waiting_count = st.waiting().size();
      m.paused = st.paused();
      m.active_io = !st.spilling().empty() || !st.unspilling().empty();
      send_from_worker(i, to_scheduler::Heartbeat{n.addr, std::move(m)});
    }
    return sweep_leases();
  }

  bool sweep_leases() {
    auto expired = scheduler::expire_transfer_leases(*sched_, scheduler::Time{now_ns_, mono_ns_}, cfg_.transfer_timeout_ns);
    for (const auto& f : expired.failed)
      trace_.push_back(fmt::format("lease time-out of {} keys {} -> {}", f.keys.size(), f.from_worker.view(),
                                   f.to_worker.view()));
    if (expired.failed.empty()) return false;
    validate_scheduler();
    route(std::move(expired.messages));
    return true;
  }

  void maybe_remove_worker() {
    if (!cfg_.remove_worker_after || removed_ > 0 || completions_ < *cfg_.remove_worker_after) return;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const worker::WorkerStateView st = nodes_[i].st->view();
      if (nodes_[i].alive && (!st.data().empty() || !st.executing().empty())) candidates.push_back(i);
    }
    if (candidates.empty()) return;
    remove_worker(candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng_)]);
  }

 public:
  // The worker dies: what it sent still arrives, then its connection ends.
  void remove_worker(std::size_t i) {
    ++removed_;
    Node& n = nodes_[i];
    trace_.push_back(n.name + " dies");
    n.alive = false;
    channels_["s>" + n.name].clear();
    // What it already sent still arrives; then its connection ends.
    push_ordered(n.name + ">s", n.name + " disconnects", [this, addr = n.addr] {
      auto bytes = encode_message(Message(ToScheduler{SchedulerMessage(to_scheduler::PeerDisconnected{addr, "connection reset"})}));
      deliver_to_scheduler(bytes);
    });
  }

 private:

  // ---- invariants of one worker record

  void check_worker(const Node& n) const {
    const worker::WorkerStateView st = n.st->view();
    std::uint64_t managed = 0, spilled_bytes = 0;
    for (const auto& [k, v] : st.data()) {
      auto s = st.data_sizes().find(k);
      if (s == st.data_sizes().end()) die(fmt::format("{}: {} in data without a size", n.name, k.view()));
      if (s->second > 0) managed += static_cast<std::uint64_t>(s->second);
    }
    for (const auto& [k, e] : st.spilled()) {
      if (!st.data_sizes().contains(k)) die(fmt::format("{}: {} spilled without a size", n.name, k.view()));
      if (e.nbytes > 0) spilled_bytes += static_cast<std::uint64_t>(e.nbytes);
    }
    for (const auto& [k, _] : st.data_sizes())
      if (!st.data().contains(k) && !st.spilled().contains(k))
        die(fmt::format("{}: size kept for {}, which is not held", n.name, k.view()));
    for (const auto& k : st.received_by_push())
      if (!st.data().contains(k) && !st.spilled().contains(k))
        die(fmt::format("{}: {} marked as pushed, which is not held", n.name, k.view()));
    for (const auto& [k, _] : st.held_runs())
      if (!st.data().contains(k) && !st.spilled().contains(k))
        die(fmt::format("{}: a run kept for {}, which is not held", n.name, k.view()));
    if (managed != st.managed_bytes())
      die(fmt::format("{}: managed_bytes {} but the values in memory add up to {}", n.name, st.managed_bytes(),
                      managed));
    if (spilled_bytes != st.current_spilled_bytes())
      die(fmt::format("{}: current_spilled_bytes {} but the spilled values add up to {}", n.name,
                      st.current_spilled_bytes(), spilled_bytes));
    std::uint64_t running = 0;
    for (const auto& [k, t] : st.tasks()) {
      const bool in_waiting = st.waiting().contains(k);
      const bool in_ready = st.ready().contains(worker::ReadyTask{k, t.queue_priority()});
      const bool in_disk = st.waiting_on_disk().contains(worker::ReadyTask{k, t.queue_priority()});
      const bool in_exec = st.executing().contains(k);
      using W = WorkerTaskState;
      auto bad = [&](std::string_view why) {
        die(fmt::format("{}: task {} in {} {}", n.name, k.view(), to_text(t.state), why));
      };
      if ((t.state == W::Waiting) != in_waiting) bad("disagrees with the waiting set");
      if ((t.state == W::Ready) != in_ready) bad("disagrees with the ready queue");
      if ((t.state == W::WaitingOnDisk) != in_disk) bad("disagrees with the waiting-on-disk queue");
      if (t.state == W::Executing && !in_exec) bad("is not in the executing set");
      if (in_exec && t.state != W::Executing && t.state != W::Released) bad("is in the executing set");
      if (t.state == W::Executing) ++running;
      // A task queued to run has every input here, in memory or on disk.
      if (t.state == W::Ready || t.state == W::WaitingOnDisk)
        for (const auto& d : t.dependencies)
          if (!st.data().contains(d) && !st.spilled().contains(d)) bad(fmt::format("lacks its input {}", d.view()));
    }
    if (st.waiting().size() + st.ready().size() + st.waiting_on_disk().size() >
        st.tasks().size())
      die(fmt::format("{}: queues hold tasks without records", n.name));
    if (running > st.nthreads())
      die(fmt::format("{}: {} tasks executing on {} threads", n.name, running, st.nthreads()));
    auto subset = [&](const TextSet& a, const TextSet& b, std::string_view an, std::string_view bn) {
      for (const auto& k : a)
        if (!b.contains(k)) die(fmt::format("{}: {} in {} but not in {}", n.name, k.view(), an, bn));
    };
    subset(st.freed_while_spilling(), st.spilling(), "freed_while_spilling", "spilling");
    subset(st.restored_while_spilling(), st.spilling(), "restored_while_spilling", "spilling");
    subset(st.freed_while_unspilling(), st.unspilling(), "freed_while_unspilling", "unspilling");
    subset(st.restored_while_unspilling(), st.unspilling(), "restored_while_unspilling", "unspilling");
    subset(st.freed_while_receiving(), st.receiving_to_disk(), "freed_while_receiving", "receiving_to_disk");
    for (const auto& k : st.spilling())
      if (!st.data().contains(k)) die(fmt::format("{}: {} is spilling but not in data", n.name, k.view()));
    for (const auto& k : st.unspilling())
      if (!st.spilled().contains(k)) die(fmt::format("{}: {} is unspilling but not spilled", n.name, k.view()));
  }

  // A replica the scheduler counts on really is on that worker, intact.
  void check_replica(const SharedText& key, const SharedText& w) {
    auto i = node_index(w);
    if (!i || !nodes_[*i].alive) die(fmt::format("{} is said to be on departed worker {}", key.view(), w.view()));
    const Node& n = nodes_[*i];
    std::optional<Bytes> v = read_value(n, TaskKey(key));
    if (!v) die(fmt::format("scheduler says {} holds {}, but it does not", n.name, key.view()));
    if (text_of(DataValue(*v)) != text_of(expected_value(key.view())))
      die(fmt::format("{} holds a wrong value for {}", n.name, key.view()));
  }

  // A value a worker holds is one the scheduler knows it holds.
  void check_known_replica(const Node& n, const SharedText& key) {
    const scheduler::SchedWorkerState* ws = sched_->view().worker(n.addr);
    if (!ws || !ws->has_what.contains(key))
      die(fmt::format("{} holds {}, which the scheduler does not count there", n.name, key.view()));
  }

  // Every spill file belongs to a spilled value or a held-back landing.
  void check_disk(const Node& n) const {
    std::set<std::string> expected;
    for (const auto& [_, e] : n.st->view().spilled()) expected.insert(e.path);
    for (const auto& [_, l] : n.st->view().landed_while_freed()) expected.insert(l.path);
    for (const auto& [path, _] : n.disk)
      if (!expected.contains(path)) die(fmt::format("{} leaks spill file {}", n.name, path));
    for (const auto& p : expected)
      if (!n.disk.contains(p)) die(fmt::format("{} lost spill file {}", n.name, p));
  }

  Config cfg_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::uint64_t now_ns_ = 1'700'000'000'000'000'000ull;
  std::uint64_t mono_ns_ = 1'000'000'000ull;
  std::uint64_t next_tick_ns_ = 1'700'000'000'000'000'000ull + kTickNs;
  std::unique_ptr<SchedulerState> sched_;
  std::vector<Node> nodes_;
  ClientId client_{"client-1"};
  ClientView client_view_;
  ::zelkor::client::UnappliedReleases releases_;
  Graph graph_;
  // Every task ever submitted: by key its latest work, and by payload every
  // run, for the executor.
  std::map<std::string, TaskDef> defs_;
  std::map<std::string, TaskDef> runs_;
  std::map<std::string, std::deque<Pending>> channels_;
  std::vector<Pending> bag_;
  std::deque<std::string> trace_;
  bool quiet_action_ = false;
  // ZELKOR_SIM_TRACE=1 keeps every step in the failure report.
  bool full_trace_ = std::getenv("ZELKOR_SIM_TRACE") != nullptr;
  std::size_t steps_ = 0;
  std::size_t completions_ = 0;
  std::size_t lost_transfers_ = 0;
  std::size_t broken_transfers_ = 0;
  std::size_t spills_ = 0;
  std::size_t unspills_ = 0;
  std::size_t removed_ = 0;
};

}  // namespace zelkor::core::sim
