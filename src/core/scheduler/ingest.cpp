// Graph ingestion and the client-facing operations: registering clients,
// releasing keys, scattering and refusing scatters.

#include <algorithm>

#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

// A step of one ingestion, as a child of the ingestion's span; nothing
// while recording is off (the ingestion then has no span either).
std::optional<SpanGuard> ingest_step(const std::optional<SpanGuard>& graph, SpanName name) {
  if (!graph) return std::nullopt;
  return open_span(std::move(name), 0, graph->span_id());
}

// Releases this long size their outgoing lists before the changes.
constexpr std::size_t kReserveFreesFrom = 64;

// Drops repeated keys in place, keeping each first occurrence in order: the
// list then becomes the record's own, with no copy.
void dedup_keys(std::vector<TaskKey>& keys) {
  std::size_t kept = 0;
  if (keys.size() > 16) {
    TextSet seen;
    seen.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (seen.insert(keys[i]).second) keys[kept++] = std::move(keys[i]);
  } else {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto end = keys.begin() + static_cast<std::ptrdiff_t>(kept);
      if (std::find(keys.begin(), end, keys[i]) == end) {
        if (kept != i) keys[kept] = std::move(keys[i]);
        ++kept;
      }
    }
  }
  keys.resize(kept);
}

}  // namespace

TaskState* SchedulerState::take_placeholder(const TaskKey& key) {
  auto it = missing_dependents.find(key);
  if (it == missing_dependents.end()) return nullptr;
  TaskState* record = it->second;
  missing_dependents.erase(it);
  record->placeholder = false;
  return record;
}

void SchedulerState::link_missing_dependents(TaskState& ts, Recommendations& recs) {
  // Tasks submitted before this key existed already link to its record (it
  // was their placeholder): count them by prefix, and where they wait on it,
  // make sure it is computed.
  bool needed = false;
  ts.dependents.for_each([&](TaskState* d) {
    count_dependent(ts, *d, true);
    note_group_dependency(*d, ts);
    if (d->waiting_on.contains(&ts)) {
      ts.waiters.insert(d);
      needed = true;
    }
  });
  if (ts.dependents.size() >= kWideDependents) ts.wide = true;
  if (needed && ts.state == S::Released) recs.set(ts, S::Waiting);
}

void SchedulerState::note_group_dependency(const TaskState& dependent, const TaskState& dependency) {
  const std::uint32_t from = dependent.group, to = dependency.group;
  if (from == to || from >= groups.size() || to >= groups.size()) return;
  GroupRecord& g = groups[from];
  if (!g.dependency_ids.insert(to).second) return;
  // Names given with the submission may already list it.
  const std::string_view name = groups[to].name.view();
  if (std::find(g.dependency_names.begin(), g.dependency_names.end(), name) == g.dependency_names.end())
    g.dependency_names.emplace_back(name);
}

// The links a graph asks for, made once every task of it has a record.
struct GraphEdges {
  // A dependency of a task, by key, with the position of the task's entry.
  struct Edge {
    TaskKey dependency;
    TaskState* dependent;
    std::size_t entry;
  };
  std::vector<Edge> edges;
  // Tasks submitted more than once in this graph -> position of the last
  // entry: only its links are made.
  boost::unordered_flat_map<TaskState*, std::size_t> resubmitted;
};

MessageMaps SchedulerState::ingest_graph(std::vector<TaskSpec> specs, const std::vector<TaskKey>& wanted,
                                         const ClientId& client_in, GroupArg group) {
  const std::uint64_t t0 = steady_ns();
  std::optional<SpanGuard> graph_span = open_span("scheduler.handle_update_graph");
  if (graph_span) graph_span->set_count(specs.size());
  auto& perf = scheduler_perf();
  relaxed_add(perf.tasks_submitted, specs.size());
  ++graphs_ingested;
  if (!clients.contains(client_in)) add_client(client_in);
  const ClientId client = registered_copy(client_in);
  // Between graphs nothing points into an empty pool: let its memory go.
  if (tasks.empty() && prefix_queues.empty()) task_pool_.shrink_if_unused();

  Recommendations recs;
  GraphEdges edges;
  std::optional<SpanGuard> step = ingest_step(graph_span, "scheduler.ingest.add_tasks");
  add_graph_tasks(specs, group, edges, recs);
  step.reset();
  step = ingest_step(graph_span, "scheduler.ingest.reverse_deps");
  link_graph_edges(edges);
  step.reset();
  step = ingest_step(graph_span, "scheduler.ingest.mark_keys");
  std::vector<std::pair<bool, TaskKey>> finished = mark_wanted_keys(wanted, client, recs);

  step.reset();
  step = ingest_step(graph_span, "scheduler.ingest.transitions");
  MessageMaps maps = transitions(std::move(recs));
  for (const auto& [erred, k] : finished) {
    if (erred) {
      const TaskState* ts = task(k);
      out::task_erred(maps.client_messages, client, k, ts != nullptr ? ts->exception : std::nullopt);
    } else {
      out::key_in_memory(maps.client_messages, client, k);
    }
  }

  step.reset();
  step = ingest_step(graph_span, "scheduler.ingest.release");
  Recommendations release;
  maybe_release_queued(release);
  if (!release.empty()) {
    transitions_into(std::move(release), maps);
  } else {
    relaxed_add(perf.messages_sent_to_workers, maps.worker_message_count());
    relaxed_add(perf.messages_sent_to_clients, maps.client_message_count());
    perf.handle_update_graph.add(steady_ns() - t0);
  }
  return maps;
}

void SchedulerState::add_graph_tasks(std::vector<TaskSpec>& specs, const GroupArg& group, GraphEdges& edges,
                                     Recommendations& recs) {
  tasks.reserve(tasks.size() + specs.size());
  // Copying a key text writes its count, often in a line gone cold: each
  // submitted task's key moves into its record, and the task count is
  // published once for the graph.
  std::uint64_t fresh_count = 0;
  for (std::size_t p = 0; p < specs.size(); ++p) {
    TaskSpec& spec = specs[p];
    const std::uint32_t prefix = get_or_create_prefix(spec.key);
    fetch_lookups_ahead(tasks, specs, p, [](const TaskSpec& s) -> const TaskKey& { return s.key; });
    TaskState* record = tasks.get(spec.key);
    const bool fresh = record == nullptr;
    if (fresh) {
      record = missing_dependents.empty() ? nullptr : take_placeholder(spec.key);
      const bool adopted = record != nullptr;
      if (!adopted) {
        record = task_pool_.make();
        record->key = std::move(spec.key);
      }
      tasks.insert_new(record);
      const std::uint32_t gid = group_of_new_task(record->key, p, prefix, group);
      ++prefixes[prefix].state_counts[static_cast<std::size_t>(S::Released)];
      if (gid != kNoGroup) ++groups[gid].state_counts[static_cast<std::size_t>(S::Released)];
      ++fresh_count;
      record->prefix = prefix;
      record->group = gid;
      if (adopted) link_missing_dependents(*record, recs);
    }
    TaskState& ts = *record;
    ts.run_spec = std::move(spec.run_spec);
    ts.priority = spec.priority;
    ts.worker_restrictions = std::move(spec.worker_restrictions);
    ts.trace_ctx = spec.trace_ctx;
    // A live task keeps its links and its run.
    if (fresh || ts.state == S::Released) {
      ts.run = ++last_run;
      take_graph_links(ts, std::move(spec.dependencies), p, edges, recs);
    }
  }
  shared->task_count.fetch_add(fresh_count, std::memory_order_relaxed);
}

std::uint32_t SchedulerState::group_of_new_task(const TaskKey& key, std::size_t entry, std::uint32_t prefix,
                                                const GroupArg& group) {
  std::optional<SharedText> gname;
  std::optional<std::string> gmeta;
  const std::vector<std::string>* gdeps = nullptr;
  if (auto* single = std::get_if<GroupSingle>(&group)) {
    gname = single->name;
    gmeta = single->metadata;
  } else if (auto* per = std::get_if<GroupPerTask>(&group)) {
    if (entry < per->names.size() && per->names[entry]) {
      gname = *per->names[entry];
      if (auto mit = per->metadata.find(*gname); mit != per->metadata.end()) gmeta = mit->second;
      if (auto tit = per->dependency_names.find(*gname); tit != per->dependency_names.end()) gdeps = &tit->second;
    }
  }
  if (!gname) {
    if (auto n = tuple_key_name(key.view())) gname = SharedText(*n);
  }
  if (!gname) return kNoGroup;
  if (auto git = group_index.find(*gname); git != group_index.end()) return git->second;
  const auto gid = static_cast<std::uint32_t>(groups.size());
  GroupRecord g;
  g.name = *gname;
  g.creator_key = key;
  g.prefix = prefix;
  if (gmeta && gmeta->size() <= 16384) g.group_metadata = std::move(gmeta);
  if (gdeps != nullptr) g.dependency_names = *gdeps;
  groups.push_back(std::move(g));
  group_index.emplace(*gname, gid);
  return gid;
}

void SchedulerState::take_graph_links(TaskState& ts, std::vector<TaskKey> deps, std::size_t entry,
                                      GraphEdges& edges, Recommendations& recs) {
  if (deps.size() > 1) dedup_keys(deps);
  const bool needs_itself = !deps.empty() && std::find(deps.begin(), deps.end(), ts.key) != deps.end();
  if (ts.links_pending) edges.resubmitted[&ts] = entry;
  // A released task taking new edges lets go of the inputs it no longer
  // names; those it still names stay linked, and are linked again below
  // in the new order.
  for (TaskState* dep : ts.dependencies) {
    if (needs_itself || std::find(deps.begin(), deps.end(), dep->key) == deps.end()) unlink_dependency(ts, dep);
  }
  ts.dependencies.clear();
  if (needs_itself) {
    // A task that needs itself can never run: refuse it.
    std::string text = "Task " + ts.key.str() + " depends on itself";
    ts.exception = SharedBytes(std::string_view(text));
    ts.traceback = SharedText(text);
    recs.set(ts, S::Erred);
    return;
  }
  ts.dependencies.reserve(deps.size());
  if (!deps.empty()) ts.links_pending = true;
  for (TaskKey& d : deps) edges.edges.push_back(GraphEdges::Edge{std::move(d), &ts, entry});
}

void SchedulerState::link_graph_edges(GraphEdges& graph) {
  for (auto& [d, kt, at] : graph.edges) {
    kt->links_pending = false;
    if (!graph.resubmitted.empty()) {
      if (auto it = graph.resubmitted.find(kt); it != graph.resubmitted.end() && it->second != at) continue;
    }
    TaskState* dep = task(d);
    if (dep == nullptr) {
      // Not known yet: link to the key's placeholder until it is submitted.
      TaskState*& holder = missing_dependents[d];
      if (holder == nullptr) {
        holder = task_pool_.make();
        holder->key = std::move(d);
        holder->placeholder = true;
      }
      dep = holder;
    }
    link_dependency(*kt, dep);
    note_group_dependency(*kt, *dep);
  }
}

std::vector<std::pair<bool, TaskKey>> SchedulerState::mark_wanted_keys(const std::vector<TaskKey>& wanted,
                                                                       const ClientId& client, Recommendations& recs) {
  std::vector<std::pair<bool, TaskKey>> finished;  // (erred, key)
  SchedClientState* cs = nullptr;
  if (auto cit = clients.find(client); cit != clients.end()) cs = &cit->second;
  // Each step in a loop of its own, so the cache misses of one overlap.
  const std::vector<RecordRef<TaskState>> wanted_records = find_tasks(wanted);
  recs.reserve(recs.size() + wanted.size());
  if (cs != nullptr) {
    cs->wants_what.reserve(cs->wants_what.size() + wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      fetch_lookups_ahead(cs->wants_what, wanted, i, key_itself);
      if (wanted_records[i].record != nullptr) cs->wants_what.insert(wanted[i]);
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // A recommendation copies the key: its count is written, in a line that
    // an earlier loop over a large graph has let go cold.
    if (i + 8 < wanted.size()) wanted[i + 8].prefetch();
    const TaskKey& k = wanted[i];
    TaskState* ts = wanted_records[i].current();
    if (ts == nullptr) continue;
    ts->who_wants.insert(client);
    switch (ts->state) {
      case S::Memory: finished.emplace_back(false, k); break;
      case S::Erred: finished.emplace_back(true, k); break;
      case S::Released: recs.try_set(*ts, S::Waiting); break;
      default: break;
    }
  }
  return finished;
}

MessageMaps SchedulerState::handle_client_releases_keys(const std::vector<TaskKey>& keys, const ClientId& client_in) {
  ZLOG_DEBUG("scheduling", "Client {} releases keys: {}", client_in.view(), list_form(keys));
  MessageMaps maps;
  // At most one change per key: room for them all, in the storage the
  // engine kept.
  Recommendations recs = reused_recommendations();
  recs.reserve(keys.size());
  const ClientId client = registered_copy(client_in);
  auto cit = clients.find(client);
  if (cit != clients.end()) {
    KeySet& wants = cit->second.wants_what;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      fetch_lookups_ahead(wants, keys, i, key_itself);
      wants.erase(keys[i]);
    }
    // Ahead of anything this release causes, and behind every notice sent
    // before it: the client drops a released key's notices until this count
    // covers the release.
    cit->second.released_keys += keys.size();
    out::to_client(maps.client_messages, client, core::to_client::ReleasesApplied{cit->second.released_keys});
  }
  // Looked up in a loop of their own, the records' cache misses overlap.
  const std::vector<RecordRef<TaskState>> records = find_tasks(keys);
  // Each holder of a released value gets a FreeKeys: sized up front, a long
  // release does not move its lists of messages again and again as they grow.
  const bool size_lists = keys.size() >= kReserveFreesFrom;
  std::vector<std::pair<WorkerAddress, std::size_t>> frees;
  auto count_frees = [&](const TaskState& ts) {
    ts.who_has.for_each([&](const WorkerAddress& h) {
      // Holders are copies of the registered addresses: a scan by pointer
      // finds them without comparing the bytes of every other worker's.
      for (auto& [w, n] : frees)
        if (w.shares_bytes_with(h)) {
          ++n;
          return;
        }
      for (auto& [w, n] : frees)
        if (w == h) {
          ++n;
          return;
        }
      frees.emplace_back(h, 1);
    });
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 8 < keys.size()) keys[i + 8].prefetch();
    const TaskKey& k = keys[i];
    // Forgetting a task may have released records found above.
    TaskState* ts = task(k, records[i]);
    if (ts == nullptr) continue;
    ts->who_wants.remove(client);
    ts->desires_result.remove(client);
    ts->pending_data_requests.remove(client);
    if (!ts->who_wants.empty() || !ts->desires_result.empty() || !ts->waiters.empty()) continue;
    switch (ts->state) {
      case S::Memory:
        if (size_lists) count_frees(*ts);
        recs.set(*ts, S::Released);
        break;
      case S::Waiting:
      case S::Queued:
      case S::Processing:
      case S::Erred: recs.set(*ts, S::Released); break;
      case S::Released:
        if (ts->dependents.empty()) forget_task(*ts, recs, maps.worker_messages);
        break;
      default: break;
    }
  }
  for (const auto& [w, n] : frees) {
    auto& list = maps.worker_messages[w];
    list.reserve(list.size() + n);
  }
  transitions_into(std::move(recs), maps);
  // A list sized for a holder that got no message after all is dropped.
  for (const auto& [w, n] : frees) {
    if (auto it = maps.worker_messages.find(w); it != maps.worker_messages.end() && it->second.empty())
      maps.worker_messages.erase(it);
  }
  return maps;
}

MessageMaps SchedulerState::reject_scatter(const ClientId& client, const std::vector<TaskKey>& keys,
                                           std::string_view reason) {
  MessageMaps maps;
  const Bytes text(reason.begin(), reason.end());
  for (const TaskKey& k : keys) out::to_client(maps.client_messages, client, ClientMessage(core::to_client::TaskErred{k, text}));
  return maps;
}

MessageMaps SchedulerState::handle_scatter_data(std::vector<ScatterDataSpec> data, const ClientId& client,
                                                const std::optional<std::vector<WorkerAddress>>& requested) {
  if (data.empty()) return {};
  if (!clients.contains(client)) add_client(client);
  std::vector<TaskKey> keys;
  keys.reserve(data.size());
  for (const auto& d : data) keys.push_back(d.key);

  std::vector<TaskKey> dups;
  TextSet seen;
  for (const TaskKey& k : keys)
    if (!seen.insert(k).second) dups.push_back(k);
  if (!dups.empty()) return reject_scatter(client, keys, "Cannot scatter duplicate keys: " + list_form(dups));
  std::vector<TaskKey> existing;
  for (const TaskKey& k : keys)
    if (tasks.contains(k)) existing.push_back(k);
  if (!existing.empty()) return reject_scatter(client, keys, "Cannot scatter to existing keys: " + list_form(existing));
  std::vector<WorkerAddress> targets;
  if (requested) {
    std::vector<WorkerAddress> unknown;
    for (const WorkerAddress& a : *requested)
      if (!is_worker(a)) unknown.push_back(a);
    if (!unknown.empty()) return reject_scatter(client, keys, "Unknown scatter workers: " + list_form(unknown));
    targets = *requested;
  } else {
    targets = workers.keys();
  }
  std::sort(targets.begin(), targets.end());
  if (targets.empty()) {
    ZLOG_WARN("scheduling", "scatter from {} dropped because no target workers are registered", client.view());
    return reject_scatter(client, keys, "No workers available for scatter");
  }

  MessageMaps maps;
  const SharedText sender("client:" + client.str());
  const std::uint64_t t = now_.now_ns;
  for (std::size_t i = 0; i < data.size(); ++i) {
    ScatterDataSpec& spec = data[i];
    const WorkerAddress& w = targets[i % targets.size()];
    const std::uint32_t prefix = get_or_create_prefix(spec.key);
    ++prefixes[prefix].state_counts[static_cast<std::size_t>(S::Released)];
    shared->task_count.fetch_add(1, std::memory_order_relaxed);
    // A key that tasks already name takes over their placeholder.
    TaskState* adopted = take_placeholder(spec.key);
    TaskState* ts = adopted != nullptr ? adopted : task_pool_.make();
    ts->key = spec.key;
    ts->prefix = prefix;
    ts->worker_restrictions = std::vector<WorkerAddress>{w};
    ts->who_wants.insert(client);
    ts->nbytes = nonneg(spec.nbytes);
    ts->run = ++last_run;
    TaskState& ref = *ts;
    tasks.insert_new(ts);
    if (auto cit = clients.find(client); cit != clients.end()) cit->second.wants_what.insert(spec.key);
    set_task_state(spec.key, S::Processing);
    ref.processing_on = w;
    if (adopted != nullptr) {
      // Past Released already: linking it recommends nothing.
      Recommendations none;
      link_missing_dependents(ref, none);
    }
    if (SchedWorkerState* ws = worker(w)) {
      ws->processing.insert(spec.key);
      update_free_thread(*ws);
    }
    core::to_worker::ReceiveData rd;
    rd.keys.push_back(core::to_worker::ReceivedValue{spec.key, std::move(spec.value), ref.nbytes, ref.run});
    rd.from_worker = sender;
    rd.send_start_ns = t;
    rd.write_start_ns = t;
    out::to_worker(maps.worker_messages, w, WorkerMessage(std::move(rd)));
  }
  return maps;
}

}  // namespace zelkor::core::scheduler
