/*
 * Defines the message type, the bounded channel and the shared state that join the HTTP report
 * handlers to the executor. A handler fills one alternative of the Kind variant with its parsed
 * arguments and the sending half of a one-shot, then offers it through the RequestSender held in
 * ObservabilityState. Whoever holds the RequestReceiver gets the alternative back and replies on
 * that one-shot. The reply type of an alternative is fixed by its sender, so handler and executor
 * have to agree on it at compile time.
 */
#pragma once
// What the report handlers on the dashboard thread send to the scheduler
// thread: one request per report, each carrying the one-shot on which the
// executor answers. The bounded channel between the two threads is the only
// path from the handlers to the scheduler state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "runtime/queue.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/compression.hpp"
#include "scheduler/observability/erred.hpp"
#include "scheduler/observability/events.hpp"
#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/groups.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/queued.hpp"
#include "scheduler/observability/spans.hpp"
#include "scheduler/observability/task_detail.hpp"
#include "scheduler/observability/tasks.hpp"
#include "scheduler/observability/transfers.hpp"
#include "scheduler/observability/workers.hpp"

namespace zelkor::scheduler::observability {

// Queued requests beyond this are refused (503) rather than waited for.
inline constexpr std::size_t kRequestCapacity = 16;

// The nested structs are aggregates that the handlers fill by position, with the reply last, so
// moving a field changes what those initializers set. A new report needs a struct here and an
// entry in Kind.
struct ObservabilityRequest {
  struct Progress {
    runtime::OneshotSender<ProgressReport> reply;
  };
  struct Cluster {
    runtime::OneshotSender<ClusterReport> reply;
  };
  struct AdaptiveTarget {
    runtime::OneshotSender<std::uint64_t> reply;
  };
  struct Logs {
    LogsQuery query;
    runtime::OneshotSender<LogsReport> reply;
  };
  struct Prometheus {
    runtime::OneshotSender<std::string> reply;
  };
  struct Tasks {
    TasksQuery query;
    runtime::OneshotSender<TasksReport> reply;
  };
  // An empty optional is a real answer, turned into 404, while dropping the one-shot without
  // sending turns into 503.
  struct TaskDetail {
    std::string key;
    runtime::OneshotSender<std::optional<TaskDetailReport>> reply;
  };
  // Dependencies or dependents.
  struct TaskRelations {
    std::string key;
    Relation relation;
    // The handler has already run this through effective_limit, so it is a plain number and not an
    // optional one.
    std::uint64_t limit;
    runtime::OneshotSender<std::optional<TaskRelationReport>> reply;
  };
  struct Story {
    std::string key;
    runtime::OneshotSender<StoryReport> reply;
  };
  struct Events {
    EventsQuery query;
    runtime::OneshotSender<EventsReport> reply;
  };
  struct Graph {
    runtime::OneshotSender<GraphReport> reply;
  };
  struct GraphTransitions {
    // Passed on as parsed, so an absent value arrives here as an empty optional, not as a made-up
    // number.
    std::optional<std::uint64_t> since;
    runtime::OneshotSender<GraphTransitionsReport> reply;
  };
  struct Groups {
    runtime::OneshotSender<GroupsReport> reply;
  };
  struct GroupsGraph {
    runtime::OneshotSender<GroupGraphReport> reply;
  };
  struct Spans {
    SpansQuery query;
    runtime::OneshotSender<SpansReport> reply;
  };
  struct Workers {
    runtime::OneshotSender<WorkerListReport> reply;
  };
  struct WorkerDetail {
    std::string address;
    std::uint64_t limit = 0;
    runtime::OneshotSender<std::optional<WorkerDetailReport>> reply;
  };
  struct Queued {
    std::uint64_t limit = 0;
    runtime::OneshotSender<QueuedReport> reply;
  };
  struct Transfers {
    std::uint64_t limit = 0;
    runtime::OneshotSender<TransfersReport> reply;
  };
  struct TransferPrefixes {
    runtime::OneshotSender<TransferPrefixesReport> reply;
  };
  struct CompressionPrefixes {
    runtime::OneshotSender<CompressionPrefixesReport> reply;
  };
  struct Erred {
    std::uint64_t limit = 0;
    runtime::OneshotSender<ErredReport> reply;
  };
  struct Blocked {
    std::uint64_t limit = 0;
    runtime::OneshotSender<BlockedReport> reply;
  };
  using Kind = std::variant<Progress, AdaptiveTarget, Logs, Cluster, Prometheus, Tasks, TaskDetail, TaskRelations,
                            Story, Events, Graph, GraphTransitions, Groups, GroupsGraph, Spans, Workers, WorkerDetail,
                            Queued, Transfers, TransferPrefixes, CompressionPrefixes, Erred, Blocked>;
  Kind kind;
};

using RequestSender = runtime::Sender<ObservabilityRequest>;
using RequestReceiver = runtime::Receiver<ObservabilityRequest>;

// With 16 requests waiting, the next try_send fails at once.
inline std::pair<RequestSender, RequestReceiver> request_channel() {
  return runtime::bounded_queue<ObservabilityRequest>(kRequestCapacity);
}

using Versions = std::map<std::string, std::string>;

// The state of a report router: never changed once built, shared by its
// handlers.
struct ObservabilityState {
  // Handlers reach this through a const state, so sending has to work on a const sender.
  RequestSender requests;
  // Must not be null: the version and cluster handlers dereference it without a check.
  std::shared_ptr<const Versions> versions;
};

}  // namespace zelkor::scheduler::observability
