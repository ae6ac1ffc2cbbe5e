// Consistency check of the whole scheduler state: returns the first broken
// invariant with its evidence, or nothing.

#include <algorithm>
#include <array>

#include "core/base/text_forms.hpp"
#include "core/scheduler/validator.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;
using V = std::optional<ValidationError>;

// Copies the key's text into the error, so the report does not depend on the task's record once it
// is made. Used where the violation belongs to one task.
ValidationError err(std::string message, const TaskKey& key, std::vector<std::string> details = {}) {
  return ValidationError{std::move(message), std::move(details), key.str()};
}
// For violations found from a worker, a client, a prefix or a group, or in a total: the key stays
// empty, so to_text() adds no "(task: ...)" part and a task involved is named in the details
// instead.
ValidationError err_nokey(std::string message, std::vector<std::string> details = {}) {
  return ValidationError{std::move(message), std::move(details), std::nullopt};
}
// Renders an optional address for the evidence lines: an unassigned task reads None, an assigned
// one Some("...") with the address quoted.
std::string opt_addr(const std::optional<WorkerAddress>& a) {
  return a ? "Some(" + quote_text(a->view()) + ")" : "None";
}
std::string st(S s) { return std::string(to_text(s)); }
// Judged by the holders, not by the state field. The checks of the separate states keep the two in
// step: a Memory task must have a holder, and Released, Waiting, Queued, NoWorker, Processing and
// Erred tasks must have none.
bool in_memory(const TaskState& d) { return !d.who_has.empty(); }
// The first record (a prefix or a group) whose state counts differ from
// those a scan of the tasks found.
template <class Record>
V counts_drift(const std::string& what, const std::vector<Record>& records, const std::vector<StateCounts>& scanned) {
  // Records and scanned counts are matched by position, so scanned must have at least as many
  // entries as records; check_all sizes it from the same table. The first difference ends the
  // comparison.
  for (std::size_t i = 0; i < records.size(); ++i)
    for (std::size_t s = 0; s < 7; ++s)
      if (records[i].state_counts[s] != scanned[i][s])
        return err_nokey(what + " state_counts drifted from live task scan",
                         {what + "=" + quote_text(records[i].name.view()) + " state_index=" + std::to_string(s) +
                          " counted=" + std::to_string(records[i].state_counts[s]) +
                          " actual=" + std::to_string(scanned[i][s])});
  return std::nullopt;
}
}  // namespace

// The message and the task share the first line, and each detail follows on a line of its own. A
// queued task x without a stamp gives "Queued task not in queued set (task: x)" and no further
// lines.
std::string ValidationError::to_text() const {
  std::string out = message;
  if (key) out += " (task: " + *key + ")";
  for (const auto& d : details) out += "\n  - " + d;
  return out;
}

// The rules of the task's own state come first and its links second, so a task that breaks both is
// reported for its state. The links are checked in every state, Forgotten included.
V StateValidator::check_task(const TaskState& ts) const {
  V bad;
  switch (ts.state) {
    case S::Released: bad = check_released(ts); break;
    case S::Waiting: bad = check_waiting(ts); break;
    case S::Queued: bad = check_queued(ts); break;
    case S::NoWorker: bad = check_no_worker(ts); break;
    case S::Processing: bad = check_processing(ts); break;
    case S::Memory: bad = check_memory(ts); break;
    // An erred task is only required to have no holders here; its other fields are left to the
    // link checks.
    case S::Erred:
      if (!ts.who_has.empty()) bad = err("Erred task has who_has", ts.key, {"who_has: " + ts.who_has.to_text()});
      break;
    case S::Forgotten: break;
  }
  if (bad) return bad;
  return check_links(ts);
}

// Waiters are ruled out but dependents are not: a released task may still have tasks that depend
// on it, as long as none of them is actively waiting for it.
V StateValidator::check_released(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (!ts.waiters.empty()) return err("Released task has waiters", key, {"waiters: " + ts.waiters.to_text()});
  if (!ts.waiting_on.empty())
    return err("Released task has waiting_on", key, {"waiting_on: " + ts.waiting_on.to_text()});
  if (!ts.who_has.empty()) return err("Released task has who_has", key, {"who_has: " + ts.who_has.to_text()});
  if (ts.processing_on)
    return err("Released task has processing_on", key, {"processing_on: " + opt_addr(ts.processing_on)});
  return std::nullopt;
}

V StateValidator::check_waiting(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (!ts.who_has.empty()) return err("Waiting task has who_has", key, {"who_has: " + ts.who_has.to_text()});
  if (ts.processing_on)
    return err("Waiting task has processing_on", key, {"processing_on: " + opt_addr(ts.processing_on)});
  // Each known dependency must be in exactly one of two places: held by some worker, or listed in
  // waiting_on. With a in memory and b still computing, waiting_on must hold b and not a. Being in
  // both would keep the task waiting for a value that exists; being in neither would let it run
  // without an input.
  for (const TaskState* link : ts.dependencies) {
    const TaskState* dep = known(link);
    if (dep == nullptr) continue;
    const TaskKey& d = dep->key;
    const bool mem = in_memory(*dep);
    const bool waits = ts.waiting_on.contains(dep);
    if (mem && waits)
      return err("Waiting task has dep both in memory and waiting_on", key,
                 {"dep " + d.str() + " is in memory but also in waiting_on"});
    if (!mem && !waits)
      return err("Waiting task has dep neither in memory nor waiting_on", key,
                 {"dep " + d.str() + " state=" + st(dep->state) + ", who_has=" + dep->who_has.to_text()});
    // Required even when the dependency is already in memory: a waiting task stays among the
    // waiters of all its known dependencies, not just of those it still waits on.
    if (!dep->waiters.contains(&ts))
      return err("Waiting task not in dependency's waiters", key,
                 {"dep " + d.str() + " waiters: " + dep->waiters.to_text()});
  }
  return std::nullopt;
}

V StateValidator::check_queued(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (!ts.waiting_on.empty()) return err("Queued task has waiting_on", key, {"waiting_on: " + ts.waiting_on.to_text()});
  if (!ts.who_has.empty()) return err("Queued task has who_has", key, {"who_has: " + ts.who_has.to_text()});
  if (ts.processing_on)
    return err("Queued task has processing_on", key, {"processing_on: " + opt_addr(ts.processing_on)});
  // A zero stamp means the task is not in the queued set. check_queued_prefix_index tests the
  // other direction, that a task with a non-zero stamp is in the Queued state.
  if (ts.queue_stamp == 0) return err("Queued task not in queued set", key);
  return deps_in_memory(ts, "Queued task has dep not in memory");
}

V StateValidator::check_no_worker(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (!ts.waiting_on.empty())
    return err("NoWorker task has waiting_on", key, {"waiting_on: " + ts.waiting_on.to_text()});
  if (ts.processing_on)
    return err("NoWorker task has processing_on", key, {"processing_on: " + opt_addr(ts.processing_on)});
  if (!ts.who_has.empty()) return err("NoWorker task has who_has", key, {"who_has: " + ts.who_has.to_text()});
  return deps_in_memory(ts, "NoWorker task has dep not in memory");
}

// Shared by Queued and NoWorker, whose waiting_on must be empty: nothing is left to wait for, so
// every known dependency needs at least one holder. The caller passes the message because it names
// the state.
V StateValidator::deps_in_memory(const TaskState& ts, const char* message) const {
  for (const TaskState* link : ts.dependencies) {
    const TaskState* dep = known(link);
    if (dep != nullptr && !in_memory(*dep))
      return err(message, ts.key, {"dep " + dep->key.str() + " state=" + st(dep->state)});
  }
  return std::nullopt;
}

// The assignment is proved first: there is a worker, it is known, and it lists this key as
// processing. The later tests all compare against that worker, w, so they mean something only once
// this holds.
V StateValidator::check_processing(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (!ts.who_has.empty()) return err("Processing task has who_has", key, {"who_has: " + ts.who_has.to_text()});
  if (!ts.processing_on) return err("Processing task has no processing_on", key);
  const WorkerAddress& w = *ts.processing_on;
  const SchedWorkerState* ws = s_.worker(w);
  if (ws == nullptr) return err("Processing task assigned to unknown worker", key, {"worker_id: " + w.str()});
  if (!ws->processing.contains(key))
    return err("Processing task not in worker's processing set", key,
               {"worker " + w.str() + " processing: " + set_form(ws->processing)});
  // A processing task may still wait on inputs, but only on ones being computed by the same
  // worker. If B waits on A and both are on w, this passes; if A is on another worker, or already
  // in memory, it is an error. check_all counts such tasks again for the worker's
  // processing_unrunnable.
  V bad;
  ts.waiting_on.any_of([&](const TaskState* link) {
    const TaskKey& k = link->key;
    const TaskState* kt = known(link);
    if (kt == nullptr) {
      bad = err("Processing task waiting on unknown task", key, {"waiting_on contains unknown key " + k.str()});
    } else if (kt->state != S::Processing) {
      bad = err("Processing task waiting on non-Processing dep", key,
                {"waiting on " + k.str() + " which is " + st(kt->state)});
    } else if (!kt->processing_on || !(*kt->processing_on == w)) {
      bad = err("Processing task waiting on dep on different worker", key,
                {"waiting on " + k.str() + " which is on " + opt_addr(kt->processing_on) +
                 ", but this task is on " + w.str()});
    }
    // Returning true once an error is set stops the walk, so the first violation is the one
    // reported. The other any_of walks in these checks work the same way.
    return bad.has_value();
  });
  if (bad) return bad;
  for (const TaskState* link : ts.dependencies) {
    const TaskState* dep = known(link);
    if (dep == nullptr) continue;
    const TaskKey& d = dep->key;
    // An input computing elsewhere that will be pushed to w on
    // completion (deliver_to) is on its way, hence deliverable.
    const bool deliverable = dep->who_has.contains(w) || s_.pending_transfers().contains(TransferRef{d, w}) ||
                             (dep->state == S::Processing && dep->processing_on && *dep->processing_on == w) ||
                             (dep->state == S::Processing && dep->deliver_to.contains(w));
    // One of four ways is enough: w holds the value, a transfer of it to w is pending, w is
    // computing it, or another worker is computing it with w in deliver_to. In the last case the
    // input must not be in this task's waiting_on, since the walk above accepts only inputs
    // computed on w itself.
    if (!deliverable)
      return err("Processing task has dep not deliverable to its worker", key,
                 {"dep " + d.str() + " state=" + st(dep->state) + ", who_has=" + dep->who_has.to_text() +
                  " \u2014 not resident on " + w.str() + ", no transfer to it, not Processing there"});
    if (!dep->waiters.contains(&ts))
      return err("Processing task not in dependency's waiters", key,
                 {"dep " + d.str() + " waiters: " + dep->waiters.to_text()});
  }
  // Clients wanting the result are compared with the data requests only for Processing and Memory
  // tasks; the checks of the other states do not look at them.
  return desires_requested(ts, "Processing task has client wanting result but no pending_data_request");
}

// A value in memory needs at least one holder, and each holder must be a known worker that lists
// the key in has_what. check_all goes from has_what back to who_has, so between them a copy
// recorded on one side only is found.
V StateValidator::check_memory(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  if (ts.who_has.empty()) return err("Memory task has empty who_has", key);
  if (ts.processing_on)
    return err("Memory task has processing_on", key, {"processing_on: " + opt_addr(ts.processing_on)});
  if (!ts.waiting_on.empty()) return err("Memory task has waiting_on", key, {"waiting_on: " + ts.waiting_on.to_text()});
  V bad;
  ts.who_has.any_of([&](const WorkerAddress& w) {
    const SchedWorkerState* ws = s_.worker(w);
    if (ws == nullptr) {
      bad = err("Memory task has unknown worker in who_has", key, {"worker_id: " + w.str()});
    } else if (!ws->has_what.contains(key)) {
      bad = err("Memory task not in worker's has_what", key,
                {"worker " + w.str() + " has_what: " + set_form(ws->has_what)});
    }
    return bad.has_value();
  });
  if (bad) return bad;
  // Once a value is in memory, no dependent may still wait for it, whatever state that dependent
  // is in. A leftover entry would hold the dependent back for an event that has already happened.
  ts.dependents.any_of([&](const TaskState* xt) {
    if (xt->waiting_on.contains(&ts))
      bad = err("Memory task still in dependent's waiting_on", key,
                {"dependent " + xt->key.str() + " waiting_on: " + xt->waiting_on.to_text()});
    return bad.has_value();
  });
  if (bad) return bad;
  return desires_requested(ts, "Memory task has client wanting result but no pending_data_request");
}

V StateValidator::desires_requested(const TaskState& ts, const char* message) const {
  V out;
  // The walk visits every client, so the test of out keeps the first violation from being replaced
  // by a later one.
  ts.desires_result.for_each([&](const ClientId& c) {
    if (out || ts.pending_data_requests.get(c) != nullptr) return;
    out = err(message, ts.key,
              {"client " + c.str() + " in desires_result but not in pending_data_requests",
               "desires_result: " + ts.desires_result.to_text(),
               "pending_data_requests: " + ts.pending_data_requests.to_text()});
  });
  return out;
}

// Works in three steps: every link must lead to a current record, then waiting_on must lie within
// dependencies and waiters within dependents, and last each dependency link must exist at both
// ends. Stale links come first so that they are reported as such and not as a missing membership.
V StateValidator::check_links(const TaskState& ts) const {
  const TaskKey& key = ts.key;
  V bad;
  // Every link leads to a record that still stands for its task (or for a
  // key not yet submitted).
  auto current = [&](const char* set, const TaskState* x) {
    // The result is the reverse of what the name suggests: true means the link is stale and bad
    // has been set, which is what makes the any_of walks below stop.
    if (links_to_current(x)) return false;
    bad = err("link to a forgotten task", key, {std::string(set) + " links to a record no longer current"});
    return true;
  };
  for (const TaskState* d : ts.dependencies)
    if (current("dependencies", d)) return bad;
  if (ts.dependents.any_of([&](const TaskState* x) { return current("dependents", x); })) return bad;
  if (ts.waiting_on.any_of([&](const TaskState* x) { return current("waiting_on", x); })) return bad;
  // A placeholder stands for a key not yet submitted, so it cannot be waiting for anything. The
  // walk stops for either reason; if bad is still empty afterwards, the cause was a placeholder
  // and not a stale link.
  if (ts.waiters.any_of([&](const TaskState* x) { return current("waiters", x) || x->placeholder; })) {
    if (!bad) bad = err("waiters contains a placeholder", key);
    return bad;
  }
  ts.waiting_on.any_of([&](const TaskState* k) {
    if (std::find(ts.dependencies.begin(), ts.dependencies.end(), k) == ts.dependencies.end())
      bad = err("waiting_on contains non-dependency", key,
                {k->key.str() + " not in dependencies " + list_form(dependency_keys(ts))});
    return bad.has_value();
  });
  if (bad) return bad;
  ts.waiters.any_of([&](const TaskState* x) {
    if (!ts.dependents.contains(x))
      bad = err("waiters contains non-dependent", key, {x->key.str() + " not in dependents " + ts.dependents.to_text()});
    return bad.has_value();
  });
  if (bad) return bad;
  // The dependency may itself be a placeholder; it must list this task among its dependents just
  // as a real task must.
  for (const TaskState* dep : ts.dependencies) {
    if (!dep->dependents.contains(&ts))
      return err("dependency link not bidirectional", key,
                 {"depends on " + dep->key.str() + " but not in its dependents"});
  }
  ts.dependents.any_of([&](const TaskState* xt) {
    if (std::find(xt->dependencies.begin(), xt->dependencies.end(), &ts) == xt->dependencies.end())
      bad = err("dependent link not bidirectional", key,
                {xt->key.str() + " is dependent but doesn't have " + key.str() + " in dependencies"});
    return bad.has_value();
  });
  return bad;
}

// Compares the record itself, not just its key. If a task is forgotten and the same key is
// submitted again, the table leads to a new record, and a link kept to the old one counts as stale
// although the keys are equal. Placeholders are looked up in their own table.
bool StateValidator::links_to_current(const TaskState* t) const {
  if (t->placeholder) {
    auto it = s_.missing_dependents().find(t->key);
    return it != s_.missing_dependents().end() && it->second == t;
  }
  return s_.tasks().get(t->key) == t;
}

// Covers the records that check_task is not run on, since check_all calls it only for the task
// table. A key is in one table or the other, never both, and a placeholder exists only while some
// task depends on it.
V StateValidator::check_placeholders() const {
  for (const auto& [k, ph] : s_.missing_dependents()) {
    if (!ph->placeholder || !(ph->key == k))
      return err("missing key's record is not its placeholder", k);
    if (s_.tasks().contains(k)) return err("placeholder for a key in the task table", k);
    if (ph->dependents.empty()) return err("placeholder without dependents", k);
    if (!ph->waiters.empty() || !ph->dependencies.empty() || !ph->waiting_on.empty())
      return err("placeholder with links of its own", k);
    V bad;
    // The other end of the link check: each dependent must be a real, current task that names this
    // very placeholder record among its dependencies.
    ph->dependents.any_of([&](const TaskState* x) {
      if (!links_to_current(x) || x->placeholder) {
        bad = err("placeholder's dependent is not a current task", k);
      } else if (std::find(x->dependencies.begin(), x->dependencies.end(), ph) == x->dependencies.end()) {
        bad = err("dependent link not bidirectional", k,
                  {x->key.str() + " is dependent but doesn't have " + k.str() + " in dependencies"});
      }
      return bad.has_value();
    });
    if (bad) return bad;
  }
  return std::nullopt;
}

// Compares three views of the queue: the stamps on the tasks, the size of the queued set and the
// live entries of the prefix queues. The first loop goes from tasks to queues, the last from queue
// entries back to tasks.
V StateValidator::check_queued_prefix_index() const {
  // Keys from all prefix queues go into one set, so finding a key here does not show that it is in
  // the right queue. The last loop settles that by comparing each entry's prefix with the queue's.
  TextSet in_prefix_queues;
  for (const auto& [pid, q] : s_.prefix_queues())
    q.for_each_live([&](const auto& e) { in_prefix_queues.insert(e.task->key); });
  std::size_t members = 0;
  for (const auto& [k, ts] : s_.tasks()) {
    if (ts->queue_stamp == 0) continue;
    ++members;
    if (ts->state != S::Queued) return err("Queued set task is not in Queued state", k, {"state=" + st(ts->state)});
    if (!s_.prefix_queues().contains(ts->prefix) || !in_prefix_queues.contains(k))
      return err("Queued task missing from prefix queue", k, {"prefix_id=" + std::to_string(ts->prefix)});
  }
  // The loop above proves each stamped task is indexed; the totals catch what it cannot see. Three
  // stamped tasks against a set size of 4 means the set counts an entry with no stamped task
  // behind it.
  if (members != s_.queued().size())
    return err_nokey("Queued set size drifted from live task scan",
                     {"size=" + std::to_string(s_.queued().size()) + " marked=" + std::to_string(members)});
  std::optional<ValidationError> bad;
  for (const auto& [pid, q] : s_.prefix_queues()) {
    q.for_each_live([&](const PrefixQueue::Entry& e) {
      if (bad) return;
      // A live entry's task bears its (non-zero) stamp: it is queued.
      const TaskState* ts = e.task;
      const TaskKey& k = ts->key;
      if (ts->prefix != pid) {
        bad = err("Prefix queue task has wrong prefix", k,
                  {"indexed_prefix_id=" + std::to_string(pid) + " actual_prefix_id=Some(" +
                   std::to_string(ts->prefix) + ")"});
        return;
      }
      if (ts->state != S::Queued)
        bad = err("Prefix queue task is not in Queued state", k,
                  {"prefix_id=" + std::to_string(pid) + " state=Some(" + st(ts->state) + ")"});
    });
    if (bad) return bad;
  }
  return std::nullopt;
}

// Tasks are checked first, then the workers' and clients' sets against them, then the counters
// kept beside them, and last the placeholders and the queues. It walks the entire state, so its
// cost grows with the number of tasks and links; the first violation ends it.
V StateValidator::check_all() const {
  for (const auto& [k, ts] : s_.tasks())
    if (auto e = check_task(*ts)) return e;
  for (std::size_t i = 0; i < s_.workers().size(); ++i) {
    const SchedWorkerState& w = s_.workers().at(i);
    for (const TaskKey& k : w.has_what) {
      const TaskState* ts = s_.task(k);
      if (ts == nullptr)
        return err_nokey("Worker has_what contains unknown task",
                         {"worker " + w.address.str() + " has unknown task " + k.str()});
      if (!ts->who_has.contains(w.address))
        return err_nokey("Worker has_what not reflected in task who_has",
                         {"worker " + w.address.str() + " has " + k.str() + ", but task who_has: " + ts->who_has.to_text()});
    }
    // Recounts the tasks assigned to this worker that still wait on an input. With five processing
    // tasks, two of them waiting on others computed here, the worker's counter must read 2.
    std::uint64_t unrunnable = 0;
    for (const TaskKey& k : w.processing) {
      const TaskState* ts = s_.task(k);
      if (ts == nullptr)
        return err_nokey("Worker processing contains unknown task",
                         {"worker " + w.address.str() + " processing unknown task " + k.str()});
      if (!ts->processing_on || !(*ts->processing_on == w.address))
        return err_nokey("Worker processing not reflected in task processing_on",
                         {"worker " + w.address.str() + " processing " + k.str() +
                          ", but task processing_on: " + opt_addr(ts->processing_on)});
      if (!ts->waiting_on.empty()) ++unrunnable;
    }
    if (unrunnable != w.processing_unrunnable)
      return err_nokey("Worker processing_unrunnable count drifted from task scan",
                       {"worker " + w.address.str() + " counter " + std::to_string(w.processing_unrunnable) + " but " +
                        std::to_string(unrunnable) + " processing tasks have non-empty waiting_on"});
  }
  // Goes from each client's wanted keys to the tasks: the task must exist and name the client in
  // who_wants.
  for (const auto& [c, cs] : s_.clients()) {
    for (const TaskKey& k : cs.wants_what) {
      const TaskState* ts = s_.task(k);
      if (ts == nullptr)
        return err_nokey("Client wants_what contains unknown task", {"client " + c.str() + " wants unknown task " + k.str()});
      if (!ts->who_wants.contains(c))
        return err_nokey("Client wants_what not reflected in task who_wants",
                         {"client " + c.str() + " wants " + k.str() + ", but task who_wants: " + ts->who_wants.to_text()});
    }
  }
  // The counts start at zero and are indexed by prefix or group id, with one entry for each
  // record, as counts_drift needs. The ids are tested against the table sizes before they are used
  // as an index.
  std::vector<StateCounts> pcounts(s_.prefixes().size(), StateCounts{});
  std::vector<StateCounts> gcounts(s_.groups().size(), StateCounts{});
  std::vector<TextMap<std::uint64_t>> pdeps(s_.prefixes().size());
  for (const auto& [k, ts] : s_.tasks()) {
    if (ts->prefix < s_.prefixes().size()) {
      ++pcounts[ts->prefix][static_cast<std::size_t>(ts->state)];
      const std::string_view own = s_.prefixes()[ts->prefix].name.view();
      // Counts links, not distinct tasks, and leaves out dependents of the same prefix. If one
      // task of prefix sum depends on two tasks of prefix inc, the entry for sum under inc is 2.
      // The dependent's prefix is taken from its key text.
      ts->dependents.for_each([&](const TaskState* x) {
        std::string_view other = key_split(x->key.view());
        if (other != own) pdeps[ts->prefix][SharedText(other)] += 1;
      });
    }
    if (ts->has_group() && ts->group < s_.groups().size()) ++gcounts[ts->group][static_cast<std::size_t>(ts->state)];
  }
  if (auto e = counts_drift("prefix", s_.prefixes(), pcounts)) return e;
  if (auto e = counts_drift("group", s_.groups(), gcounts)) return e;
  for (std::size_t p = 0; p < s_.prefixes().size(); ++p) {
    const auto& recorded = s_.prefixes()[p].dependents;
    for (const auto& [name, n] : pdeps[p]) {
      auto it = recorded.find(name);
      // A name missing from the recorded map counts as 0, so three links found by the scan but
      // never recorded are reported as counted=0 actual=3.
      const std::uint64_t have = it == recorded.end() ? 0 : it->second;
      if (have != n)
        return err_nokey("prefix dependents drifted from live task scan",
                         {"prefix=" + quote_text(s_.prefixes()[p].name.view()) + " dependent_prefix=" +
                          quote_text(name.view()) + " counted=" + std::to_string(have) + " actual=" + std::to_string(n)});
    }
    // The loop above sees only names the scan found; this one finds recorded names with no link
    // left. Presence alone is an error, even with a count of 0, so an entry must be erased when
    // its last link goes.
    for (const auto& [name, n] : recorded)
      if (!pdeps[p].contains(name))
        return err_nokey("prefix dependents drifted from live task scan",
                         {"prefix=" + quote_text(s_.prefixes()[p].name.view()) + " dependent_prefix=" +
                          quote_text(name.view()) + " counted=" + std::to_string(n) + " actual=0"});
  }
  if (auto e = check_placeholders()) return e;
  return check_queued_prefix_index();
}

}  // namespace zelkor::core::scheduler
