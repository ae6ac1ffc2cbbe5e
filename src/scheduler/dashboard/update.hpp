/*
 * Declares the records of the dashboard's live update by way of member lists. A list is a macro
 * that hands its members to the macros passed in, so a record's fields and other uses of the same
 * list stay in step. The worker's row takes the types of its heartbeat figures from
 * core::WorkerMetrics, and the core's own records get just a list and a writer here, as their
 * structs are defined in the core. Small records come before the ones that hold them, up to
 * DashboardUpdate, which dashboard_update_json turns into the text that the WebSocket sessions
 * send.
 */
#pragma once
// The live update pushed to every connected browser: a snapshot of the
// cluster (status, one row per worker, progress per prefix) and what is new
// since the previous update (finished executions, activity buckets, spans,
// samples, open client phases). A plain value, built whole by the producer
// and written as one compact JSON text. Its records list their members once
// (json_members.hpp): scripts/dashboard_types.py makes the dashboard's
// TypeScript types from the same lists.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/scheduler/events.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "scheduler/observability/json_members.hpp"
#include "scheduler/observability/progress.hpp"

namespace zelkor::scheduler::dashboard {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A new member goes into this list, not into the struct below, which has no text of its own to
// edit. The cloud and the region are optional, so that "not known" can be told from an empty name.
#define ZELKOR_DASHBOARD_STATUS_MEMBERS(F, S) \
  F(std::uint64_t, workers)                   \
  F(std::uint64_t, clients)                   \
  F(std::uint64_t, tasks)                     \
  F(std::uint64_t, tasks_processing)          \
  F(std::uint64_t, tasks_memory)              \
  F(std::uint64_t, tasks_waiting)             \
  F(std::uint64_t, memory_total)              \
  F(std::optional<std::string>, cloud)        \
  F(std::optional<std::string>, region)       \
  F(std::uint64_t, error_log_count)

// Its fields come from the list alone, in the list's order. Several neighbours have the same type,
// so fill it by member name: values given by position still compile when two of them are swapped.
struct DashboardStatus {
  ZELKOR_JSON_FIELDS(ZELKOR_DASHBOARD_STATUS_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(DashboardStatus);

// The members of a worker's row, in JSON order. M(name): the figure of the
// worker's latest heartbeat (see worker_metric_list.hpp), copied as it is;
// O(type, name): the row's own, filled by dashboard_worker_row.
// scripts/dashboard_types.py makes the dashboard's TypeScript type from this
// list.
#define ZELKOR_DASHBOARD_WORKER_MEMBERS(M, O)                                                         \
  O(std::string, address)                                                                             \
  O(std::optional<std::string>, instance_type)                                                        \
  O(std::uint64_t, nthreads)                                                                          \
  M(cpu_percent)                                                                                      \
  O(std::uint64_t, memory_used)                                                                       \
  O(std::uint64_t, memory_total)                                                                      \
  M(gil_wait_pct)                                                                                     \
  M(send_bandwidth)                                                                                   \
  M(recv_bandwidth)                                                                                   \
  M(external_send_bandwidth)                                                                          \
  M(external_recv_bandwidth)                                                                          \
  M(logical_send_bandwidth)                                                                           \
  M(logical_recv_bandwidth)                                                                           \
  M(spill_bandwidth)                                                                                  \
  M(unspill_bandwidth)                                                                                \
  M(device_write_bandwidth)                                                                           \
  M(device_read_bandwidth)                                                                            \
  O(std::uint64_t, tasks_processing)                                                                  \
  O(std::uint64_t, tasks_in_memory)                                                                   \
  O(double, occupancy)                                                                                \
  M(spilled_bytes)                                                                                    \
  M(cumulative_spill_bytes)                                                                           \
  O(std::uint64_t, cumulative_unspill_bytes)                                                          \
  M(cumulative_spill_compressed_bytes)                                                                \
  O(std::uint64_t, cumulative_unspill_compressed_bytes)                                               \
  O(std::uint64_t, cumulative_spill_write_ns)                                                         \
  O(std::uint64_t, cumulative_unspill_read_ns)                                                        \
  M(paused)                                                                                           \
  M(bytes_sent)                                                                                       \
  O(std::uint64_t, bytes_received)                                                                    \
  M(send_count)                                                                                       \
  M(wire_bytes_sent)                                                                                  \
  M(send_queue_ns)                                                                                    \
  M(send_write_queue_ns)                                                                              \
  M(compress_ns)                                                                                      \
  M(recv_wire_ns)                                                                                     \
  M(recv_queue_ns)                                                                                    \
  M(decompress_ns)                                                                                    \
  M(serialize_ns)                                                                                     \
  M(deserialize_ns)                                                                                   \
  M(exec_call_ns)                                                                                     \
  M(waiting_count)                                                                                    \
  ZELKOR_WORKER_MEMORY_FIGURES(M)

// The heartbeat figures follow the core: when a figure's type changes in core::WorkerMetrics, the
// row's member changes with it, and a listed figure that the core no longer has stops the build.
// The trailing braces give each member a defined start, so a number that nobody fills reads 0 and
// an optional is empty.
struct DashboardWorkerRow {
// M(cpu_percent) becomes "decltype(core::WorkerMetrics::cpu_percent) cpu_percent{};". The decltype
// only asks for the type, so no WorkerMetrics object is needed. Both helper macros are undefined
// again after the struct, because a macro ignores namespaces and would reach every file that
// includes this one.
#define ZELKOR_DETAIL_FIGURE(name) decltype(core::WorkerMetrics::name) name{};
// O(double, occupancy) becomes "double occupancy{};". The type is spelled out here because the row
// has no heartbeat figure to take it from.
#define ZELKOR_DETAIL_OWN(type, name) type name{};
  // ZELKOR_WORKER_MEMORY_FIGURES at the end of the list receives the same M, so the memory figures
  // it names become members in the same way, without being repeated in this header.
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
};

// Neighbouring columns can differ in origin: bytes_sent is copied from the heartbeat as an M
// entry, while bytes_received is an O entry that this function has to fill. An O member added to
// the list but forgotten here brings no compile error; the column just keeps its initial value,
// such as 0. The worker is only read, and the row is returned by value.
DashboardWorkerRow dashboard_worker_row(const core::scheduler::SchedWorkerState& worker);
ZELKOR_JSON_WRITER_DECL(DashboardWorkerRow);

// One finished or erred execution, as the state's task stream holds it.
using TaskStreamRow = core::scheduler::TaskStreamEvent;
using ClientMetricsPoint = core::ClientMetricsPoint;

}  // namespace zelkor::scheduler::dashboard

// The core's records, written as the dashboard shows them (found by
// append_json_value through JsonTag). An action is written by its lower-case
// name ("compute", "transfer", ...).
namespace zelkor::scheduler::observability {

// The tag parameter is what leads the lookup to this overload. The action's own type belongs to
// the core, so by itself it would make the compiler search the core's namespace and not this one.
void append_json(JsonTag, std::string& out, core::StartstopAction action);

// No struct is made from this list, since core::Startstop exists already. The names must therefore
// match the core's members, and a type changed in the core has to be changed here by hand, because
// the TypeScript types are made from what the list says.
#define ZELKOR_STARTSTOP_MEMBERS(F, S) \
  F(core::StartstopAction, action)     \
  F(std::uint64_t, start_ns)           \
  F(std::uint64_t, stop_ns)
ZELKOR_JSON_WRITER_DECL(core::Startstop);

// The failure flag stands apart from the text, so an execution that erred without leaving an
// exception text is still shown as erred. One row can hold several startstops, one for each timed
// action of the execution, and each of them is written through the Startstop list above.
#define ZELKOR_TASK_STREAM_ROW_MEMBERS(F, S)     \
  F(core::TaskKey, key)                          \
  F(core::WorkerAddress, worker)                 \
  F(std::uint64_t, thread_id)                    \
  F(std::vector<core::Startstop>, startstops)    \
  F(bool, erred)                                 \
  S(std::optional<std::string>, exception_text)
ZELKOR_JSON_WRITER_DECL(core::scheduler::TaskStreamEvent);

// cpu_percent: of one processor, since the client's previous sample.
#define ZELKOR_CLIENT_METRICS_POINT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ns)                  \
  F(double, cpu_percent)                          \
  F(std::uint64_t, memory_bytes)
ZELKOR_JSON_WRITER_DECL(core::ClientMetricsPoint);

}  // namespace zelkor::scheduler::observability

namespace zelkor::scheduler::dashboard {

// The figure is fractional because a prefix may keep less than one core busy on average: 250 ms of
// computing within a half-second bucket come to 0.5 cores, and four threads computing throughout
// come to 4.
#define ZELKOR_PREFIX_CORES_MEMBERS(F, S) \
  F(std::string, prefix)                    \
  F(double, cores)

struct PrefixCores {
  ZELKOR_JSON_FIELDS(ZELKOR_PREFIX_CORES_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(PrefixCores);

// Both ends are carried, so a reader need not know how long a bucket is: a half-second bucket that
// starts at 1000000000 ends at 1500000000. The prefixes break down the computing only; transfer
// and disk have just their totals. As idle prefixes are left out, a missing prefix means
// practically no computing in that bucket.
#define ZELKOR_WORKER_ACTIVITY_ROW_MEMBERS(F, S) \
  F(std::uint64_t, start_ns)                     \
  F(std::uint64_t, end_ns)                       \
  F(double, compute_cores)                       \
  F(double, transfer_cores)                      \
  F(double, disk_cores)                          \
  F(std::vector<PrefixCores>, prefixes)

struct WorkerActivityRow {
  ZELKOR_JSON_FIELDS(ZELKOR_WORKER_ACTIVITY_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(WorkerActivityRow);

// The row of one half-second bucket: prefixes computing more than 1e-9
// cores, largest first.
WorkerActivityRow worker_activity_row(std::uint64_t start_ns, const core::scheduler::WorkerActivityAccum& bucket);

// Metadata has to be an alias here. The preprocessor splits macro arguments at every comma outside
// parentheses, and angle brackets do not protect one, so a std::pair type written out in the list
// would arrive as two arguments. The alias is a vector of pairs, which keeps the order of its
// entries and does not merge equal names.
#define ZELKOR_SCHEDULER_SPAN_ROW_MEMBERS(F, S) \
  F(std::string, name)                          \
  F(std::uint64_t, start_ns)                    \
  F(std::uint64_t, stop_ns)                     \
  S(std::optional<std::uint64_t>, count)        \
  S(Metadata, metadata)

// A span with both ends, thus one that is over. The count is optional, so a span that counts
// nothing differs from one that counted 0.
struct SchedulerSpanRow {
  ZELKOR_JSON_FIELDS(ZELKOR_SCHEDULER_SPAN_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(SchedulerSpanRow);

// Goes beyond the scheduler's span row by a trace_id and the keys concerned.
// ActiveClientPhaseEvent below has a trace_id as well, so keep the type the same in both lists if
// it ever changes.
#define ZELKOR_CLIENT_SPAN_ROW_MEMBERS(F, S) \
  F(std::string, name)                       \
  F(std::uint64_t, start_ns)                 \
  F(std::uint64_t, stop_ns)                  \
  F(std::uint64_t, trace_id)                 \
  S(std::optional<std::uint64_t>, count)     \
  S(std::vector<std::string>, keys)          \
  S(Metadata, metadata)

struct ClientSpanRow {
  ZELKOR_JSON_FIELDS(ZELKOR_CLIENT_SPAN_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ClientSpanRow);

// Apart from cpu_percent these are all 64-bit integers in mixed units: nanoseconds, bytes and
// plain counts. The suffix of the name is the only mark of the unit, so a new member should carry
// one too. Names such as heartbeat_ns, query_ns and release_ns have their counterparts in the busy
// counters that route in inbound.cpp charges by kind of message.
#define ZELKOR_SCHEDULER_TIMESERIES_POINT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ns)                        \
  F(double, cpu_percent)                                \
  F(std::uint64_t, memory_bytes)                        \
  F(std::uint64_t, busy_ns)                             \
  F(std::uint64_t, sender_busy_ns)                      \
  F(std::uint64_t, graph_ns)                            \
  F(std::uint64_t, finished_ns)                         \
  F(std::uint64_t, metrics_ns)                          \
  F(std::uint64_t, place_ns)                            \
  F(std::uint64_t, heartbeat_ns)                        \
  F(std::uint64_t, client_telemetry_ns)                 \
  F(std::uint64_t, release_ns)                          \
  F(std::uint64_t, query_ns)                            \
  F(std::uint64_t, observability_ns)                    \
  F(std::uint64_t, other_ns)                            \
  F(std::uint64_t, queue_outbound_ns)                   \
  F(std::uint64_t, dashboard_update_ns)                 \
  F(std::uint64_t, tasks_completed)                     \
  F(std::uint64_t, ready_tasks)

// With so many members of one type in a row, the compiler cannot notice two exchanged figures;
// assign them by name.
struct SchedulerTimeseriesPoint {
  ZELKOR_JSON_FIELDS(ZELKOR_SCHEDULER_TIMESERIES_POINT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(SchedulerTimeseriesPoint);

// There is a start but no stop, as the phase is still open; a finished one is described by
// ClientSpanRow. The client is named in every row because one list holds the phases of different
// clients.
#define ZELKOR_ACTIVE_CLIENT_PHASE_EVENT_MEMBERS(F, S) \
  F(std::string, client)                               \
  F(std::string, name)                                 \
  F(std::uint64_t, start_ns)                           \
  F(std::uint64_t, trace_id)                           \
  F(std::optional<std::string>, key)                   \
  S(Metadata, metadata)

struct ActiveClientPhaseEvent {
  ZELKOR_JSON_FIELDS(ZELKOR_ACTIVE_CLIENT_PHASE_EVENT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ActiveClientPhaseEvent);

using TaskPrefixProgress = observability::TaskPrefixProgress;

// A reader has to treat the members in two ways. The status, workers and prefixes are whole each
// time and replace what was shown before, so a session that skipped updates has them right again
// with the next one. The streams and timeseries hold only what is new and are to be added to what
// the reader has, and they may well be empty.
#define ZELKOR_DASHBOARD_UPDATE_MEMBERS(F, S)                         \
  F(DashboardStatus, status)                                          \
  F(std::vector<DashboardWorkerRow>, workers)                         \
  F(std::vector<TaskStreamRow>, task_stream)                          \
  F(std::vector<WorkerActivityRow>, worker_activity)                  \
  F(std::vector<SchedulerSpanRow>, scheduler_stream)                  \
  F(std::vector<ClientSpanRow>, client_stream)                        \
  F(std::vector<SchedulerTimeseriesPoint>, scheduler_timeseries)      \
  F(std::vector<ClientMetricsPoint>, client_timeseries)               \
  F(std::optional<ClientMetricsPoint>, latest_client_metric)          \
  F(std::vector<ActiveClientPhaseEvent>, active_client_phases)        \
  F(std::vector<TaskPrefixProgress>, prefixes)                        \
  F(std::uint64_t, graph_generation)

// The sessions receive it as a shared pointer to const, so one object serves every browser and
// must not change once it is published. Each session makes its own JSON text from it.
struct DashboardUpdate {
  ZELKOR_JSON_FIELDS(ZELKOR_DASHBOARD_UPDATE_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(DashboardUpdate);

// The compact JSON text of one update. A browser drops the connection on a
// text frame that is not UTF-8, so such a text is refused (the error says
// where it goes wrong) rather than sent.
core::Result<std::string> dashboard_update_json(const DashboardUpdate& update);

}  // namespace zelkor::scheduler::dashboard
