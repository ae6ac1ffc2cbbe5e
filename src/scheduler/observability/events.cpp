/*
 * Turns the scheduler's event log into two JSON reports: the story of one key, oldest first, and a
 * filtered list, newest first. Both scan the log, copy the events they keep into flat records
 * through event_record, and add the log's counters; a second step writes the finished report as
 * text without touching the state. The kind index stored in a record decides which members a story
 * event shows, while the events list writes whatever fields are set. What event_record leaves
 * unset is therefore what the JSON leaves out.
 */
#include "scheduler/observability/events.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/base/env.hpp"
#include "core/base/json_string.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/query.hpp"
#include "scheduler/observability/tasks.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::Event;
using core::scheduler::EventKind;
namespace ev = core::scheduler::ev;

// The kind number of event type T.
template <class T, std::size_t I = 0>
constexpr std::size_t kind_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, EventKind>, T>) {
    return I;
  } else {
    return kind_of<T, I + 1>();
  }
}

// An event without a key gives an absent text rather than an empty one, so text_if later leaves
// the member out.
std::optional<std::string> copy(const std::optional<core::TaskKey>& key) {
  return key ? std::optional<std::string>(key->str()) : std::nullopt;
}

// Whether one of the event's worker fields is `worker`; kinds without a
// worker never match.
bool names_worker(const EventKind& kind, std::string_view worker) {
  // The branches are chosen at compile time for the event's own type, so a new kind with a field
  // called worker is matched without a change here. A kind that names its worker otherwise falls
  // to the last branch and never matches until it gets a branch of its own.
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        // A started or failed transfer has two ends and matches on either, so filtering by one
        // worker shows what it sent as well as what it received. A completed transfer is matched
        // by its receiver alone.
        if constexpr (std::is_same_v<T, ev::TransferStart> || std::is_same_v<T, ev::TransferFailed>)
          return e.from_worker.view() == worker || e.to_worker.view() == worker;
        else if constexpr (std::is_same_v<T, ev::TransferComplete>)
          return e.to_worker.view() == worker;
        else if constexpr (requires { e.worker; })
          return e.worker.view() == worker;
        else
          return false;
      },
      kind);
}

// Written as an array of two-element arrays, such as [["a","1"],["b","2"]], which keeps the order
// of the pairs and any repeated name. Empty metadata writes no member at all, so a reader cannot
// tell it from metadata that was never given.
void write_metadata(JsonObject& o, const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (metadata.empty()) return;
  std::string& out = o.raw("metadata");
  out.push_back('[');
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    append_json_string(out, metadata[i].first);
    out.push_back(',');
    append_json_string(out, metadata[i].second);
    out.push_back(']');
  }
  out.push_back(']');
}

// An absent value writes nothing, not a null; a value that is present but empty is still written.
void text_if(JsonObject& o, std::string_view name, const std::optional<std::string>& value) {
  if (value) o.text(name, *value);
}

void state_if(JsonObject& o, std::string_view name, const std::optional<core::SchedulerTaskState>& value) {
  if (value) o.text(name, core::to_text(*value));
}

}  // namespace

// Picks the members by the record's kind and leaves the task's key to the enclosing story. The
// details must point at a live record, since the pointer is followed unchecked. The case labels
// are computed from the event types, so reordering the variant's alternatives does not break the
// match.
void append_json(JsonTag, std::string& out, const StoryDetails& details) {
  const EventRecord& r = *details.event;
  JsonObject o(out);
  switch (r.kind) {
    case kind_of<ev::Transition>():
      state_if(o, "from_state", r.from_state);
      state_if(o, "to_state", r.to_state);
      break;
    case kind_of<ev::Placed>():
      text_if(o, "worker", r.worker);
      text_if(o, "reason", r.reason);
      // The two dependency counts and the byte count are set only for a placement by data
      // locality; a "no_deps" placement shows just worker and reason.
      if (r.deps_local) o.u64("deps_local", *r.deps_local);
      if (r.deps_total) o.u64("deps_total", *r.deps_total);
      if (r.local_bytes) o.i64("local_bytes", *r.local_bytes);
      break;
    case kind_of<ev::TransferStart>():
      // Here the key is written although the story has its own. A transfer can concern the story's
      // task in another role, for instance as the task the data is moved for.
      text_if(o, "key", r.key);
      text_if(o, "from_worker", r.from_worker);
      text_if(o, "to_worker", r.to_worker);
      if (r.nbytes) o.i64("nbytes", *r.nbytes);
      text_if(o, "for_task", r.for_task);
      break;
    case kind_of<ev::TransferComplete>():
      text_if(o, "key", r.key);
      text_if(o, "to_worker", r.to_worker);
      text_if(o, "for_task", r.for_task);
      break;
    case kind_of<ev::TransferFailed>():
      text_if(o, "key", r.key);
      text_if(o, "from_worker", r.from_worker);
      text_if(o, "to_worker", r.to_worker);
      text_if(o, "reason", r.reason);
      break;
    case kind_of<ev::TaskCompleted>():
      text_if(o, "worker", r.worker);
      if (r.duration_us) o.u64("duration_us", *r.duration_us);
      if (r.nbytes) o.i64("nbytes", *r.nbytes);
      break;
    case kind_of<ev::DepsErred>():
      text_if(o, "cause_key", r.cause_key);
      break;
    case kind_of<ev::ClientEvent>():
      text_if(o, "client", r.client);
      text_if(o, "client_event_kind", r.client_event_kind);
      write_metadata(o, r.metadata);
      break;
    // A kind newly added to the variant also lands here and shows at most its worker, so one with
    // other fields needs a case above.
    default:  // task_erred, worker_added, worker_removed, data_freed
      text_if(o, "worker", r.worker);
      break;
  }
  o.close();
}

void append_json(JsonTag, std::string& out, const LossyText& text) { core::append_json_string_lossy(out, text.text); }

ZELKOR_JSON_WRITER(StoryEvent, ZELKOR_STORY_EVENT_MEMBERS)
ZELKOR_JSON_WRITER(StoryJson, ZELKOR_STORY_REPORT_MEMBERS)

namespace {

// Needs no switch on the kind: it offers all the optional fields, and those that event_record left
// unset vanish. A field set by mistake for some kind would therefore show up here, even where the
// story's switch hides it.
void append_event_info(std::string& out, const EventRecord& r) {
  JsonObject o(out);
  o.u64("timestamp_us", r.timestamp_us).text("kind", r.kind_name);
  text_if(o, "key", r.key);
  text_if(o, "worker", r.worker);
  text_if(o, "client", r.client);
  text_if(o, "client_event_kind", r.client_event_kind);
  write_metadata(o, r.metadata);
  text_if(o, "from_worker", r.from_worker);
  text_if(o, "to_worker", r.to_worker);
  if (r.nbytes) o.i64("nbytes", *r.nbytes);
  if (r.duration_us) o.u64("duration_us", *r.duration_us);
  state_if(o, "from_state", r.from_state);
  state_if(o, "to_state", r.to_state);
  text_if(o, "reason", r.reason);
  text_if(o, "for_task", r.for_task);
  text_if(o, "cause_key", r.cause_key);
  o.close();
}

// The caller names the first counter because the events list calls it "event_log_total", while the
// story has its own name for the same number and lists its counters as members.
void write_counters(JsonObject& o, const EventLogCounters& c, std::string_view total_name) {
  o.u64(total_name, c.total)
      .u64("event_log_retained", c.retained)
      .u64("event_log_capacity", c.capacity)
      .u64("event_log_dropped", c.dropped);
}

}  // namespace

// The only place where log events become records, so both reports agree on what a kind carries. It
// runs in two steps: first the key, found by the shape of the type, then the remaining fields by
// kind.
EventRecord event_record(const Event& event) {
  EventRecord r;
  r.timestamp_us = event.timestamp_us;
  r.kind = event.kind.index();
  // Kept as a view, unlike the other texts of the record, so the record does not own it.
  r.kind_name = core::scheduler::event_kind_name(event.kind);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // A client event's key is optional and needs its own branch; the other kinds that have a
        // key hold it plainly. Kinds with no key member match neither branch and leave the
        // record's key absent.
        if constexpr (std::is_same_v<T, ev::ClientEvent>) {
          r.key = copy(e.key);
        } else if constexpr (requires { e.key; }) {
          r.key = e.key.str();
        }
        if constexpr (std::is_same_v<T, ev::Transition>) {
          r.from_state = e.from_state;
          r.to_state = e.to_state;
        } else if constexpr (std::is_same_v<T, ev::Placed>) {
          r.worker = e.worker.str();
          r.reason = e.data_locality ? "data_locality" : "no_deps";
          // Left absent otherwise, so that a placement without dependencies does not read as one
          // that found zero local bytes.
          if (e.data_locality) {
            r.deps_local = e.deps_local;
            r.deps_total = e.deps_total;
            r.local_bytes = e.local_bytes;
          }
        } else if constexpr (std::is_same_v<T, ev::TransferStart>) {
          r.from_worker = e.from_worker.str();
          r.to_worker = e.to_worker.str();
          r.nbytes = e.nbytes;
          r.for_task = copy(e.for_task);
        } else if constexpr (std::is_same_v<T, ev::TransferComplete>) {
          r.to_worker = e.to_worker.str();
          r.for_task = copy(e.for_task);
        } else if constexpr (std::is_same_v<T, ev::TransferFailed>) {
          r.from_worker = e.from_worker.str();
          r.to_worker = e.to_worker.str();
          r.reason = e.reason.str();
        } else if constexpr (std::is_same_v<T, ev::TaskCompleted>) {
          r.worker = e.worker.str();
          r.duration_us = e.duration_us;
          r.nbytes = e.nbytes;
        } else if constexpr (std::is_same_v<T, ev::DepsErred>) {
          r.cause_key = e.cause_key.str();
        } else if constexpr (std::is_same_v<T, ev::ClientEvent>) {
          r.client = e.client.str();
          r.client_event_kind = e.kind.str();
          if (e.metadata) r.metadata = *e.metadata;
        } else {  // task_erred, worker_added, worker_removed, data_freed
          // A new kind without a worker field fails to compile here, which forces its author to
          // add a branch.
          r.worker = e.worker.str();
        }
      },
      event.kind);
  return r;
}

EventLogCounters event_log_counters(const core::scheduler::EventLog& log) {
  // Dropped is what the log has counted but no longer holds: a total of 1200 with 1000 retained
  // gives 200. The comparison keeps the unsigned subtraction from wrapping round to a huge number.
  const std::uint64_t retained = log.size();
  return EventLogCounters{log.total(), retained, log.capacity(), log.total() > retained ? log.total() - retained : 0};
}

// Scans the whole retained log, since involves_key also finds events where the key plays a
// secondary part. An unknown key is no error: the report comes back with no events but with its
// counters filled.
StoryReport compute_story(core::scheduler::SchedulerStateView state, std::string_view key,
                          std::uint64_t timestamp_ms) {
  StoryReport report;
  report.timestamp_ms = timestamp_ms;
  report.key = std::string(key);
  for (const Event& e : state.events().events())
    if (core::scheduler::involves_key(e.kind, key)) report.events.push_back(event_record(e));
  report.log = event_log_counters(state.events());
  return report;
}

std::string story_json(const StoryReport& report) {
  // The values are given by position and must follow the order of ZELKOR_STORY_REPORT_MEMBERS.
  // Several neighbours are plain 64-bit numbers, so a swap would compile and mislabel them.
  StoryJson story{report.timestamp_ms, LossyText{report.key}, {}, report.log.total, report.log.retained,
                  report.log.capacity, report.log.dropped};
  story.events.reserve(report.events.size());
  // The address of the report's own record is stored, hence the loop by reference; a copy in the
  // loop variable would leave the details dangling by the time append_json reads them.
  for (const EventRecord& r : report.events) story.events.push_back(StoryEvent{r.timestamp_us, r.kind_name, {&r}});
  std::string out;
  append_json(JsonTag{}, out, story);
  return out;
}

// Stops at the first failure, in the order field names, since_us, limit, and passes that error on.
// The limit is handed over as given; compute_events applies the default and the cap.
core::Result<EventsQuery> parse_events_query(std::string_view query) {
  auto fields = known_fields(query, {"key", "worker", "kind", "since_us", "limit"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto since = unsigned_field(*fields, "since_us");
  if (!since) return std::unexpected(std::move(since.error()));
  auto limit = unsigned_field(*fields, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return EventsQuery{text_field(*fields, "key"), text_field(*fields, "worker"), text_field(*fields, "kind"), *since,
                     *limit};
}

EventsReport compute_events(core::scheduler::SchedulerStateView state, const EventsQuery& query,
                            std::uint64_t timestamp_ms) {
  // No limit means 200, and a request for 5000 is cut to 2000. A limit of 0 is kept: it returns no
  // events but still counts the matches.
  const std::uint64_t limit = query.limit ? std::min(*query.limit, kMaxEventsLimit) : kDefaultEventsLimit;
  const std::uint64_t since = query.since_us.value_or(0);
  // Kinds whose name begins with one of the pieces, worked out for each
  // kind when first met.
  std::vector<std::string> pieces;
  if (query.kind) {
    pieces = split_trimmed_list(*query.kind);
    // Only the pieces are lowered, not the kind names, so matching relies on lower-case names:
    // "Worker_" becomes "worker_" and selects worker_added and worker_removed.
    for (auto& p : pieces) p = ascii_lower(p);
  }
  // One slot per kind, indexed like the variant; an empty slot means not yet decided. The names
  // are thus compared once per kind and not once per event.
  std::array<std::optional<bool>, std::variant_size_v<EventKind>> kind_selected{};
  auto kind_passes = [&](const EventKind& kind) {
    auto& known = kind_selected[kind.index()];
    if (!known) {
      const std::string_view name = core::scheduler::event_kind_name(kind);
      known = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return name.starts_with(p); });
    }
    return *known;
  };
  // A filter that is absent lets everything through, and those given must all hold. The check of
  // query.kind matters: without a kind filter there are no pieces, and kind_passes would refuse
  // every event.
  auto passes = [&](const Event& e) {
    if (e.timestamp_us < since) return false;
    if (query.key && !core::scheduler::involves_key(e.kind, *query.key)) return false;
    if (query.kind && !kind_passes(e.kind)) return false;
    if (query.worker && !names_worker(e.kind, *query.worker)) return false;
    return true;
  };

  EventsReport report;
  report.timestamp_ms = timestamp_ms;
  const auto log = state.events().events();
  // The first pass only counts, because the number of older matches to skip is not known until the
  // end of the log. Both passes must use the same test, or the skip count would be off.
  for (const Event& e : log)
    if (passes(e)) ++report.total_matching;
  // The newest `limit` matches: skip the older ones, then collect.
  std::uint64_t skip = report.total_matching > limit ? report.total_matching - limit : 0;
  report.events.reserve(static_cast<std::size_t>(std::min(limit, report.total_matching)));
  for (const Event& e : log) {
    // Once the limit is reached no further match remains, so this spares the rest of the walk.
    // With a limit of 0 it ends the loop at once.
    if (report.events.size() == limit) break;
    if (!passes(e)) continue;
    // With 500 matches and a limit of 200, skip starts at 300 and the 301st to the 500th match are
    // kept.
    if (skip > 0) {
      --skip;
      continue;
    }
    report.events.push_back(event_record(e));
  }
  // The log was read oldest first; the report promises newest first.
  std::reverse(report.events.begin(), report.events.end());
  report.log = event_log_counters(state.events());
  return report;
}

std::string events_json(const EventsReport& report) {
  std::string out;
  JsonObject o(out);
  o.u64("timestamp_ms", report.timestamp_ms);
  // The array is written straight through the reference that raw returns, so it must be closed
  // before the object takes its next member.
  std::string& events = o.raw("events");
  events.push_back('[');
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    if (i != 0) events.push_back(',');
    append_event_info(events, report.events[i]);
  }
  events.push_back(']');
  o.u64("total_matching", report.total_matching);
  write_counters(o, report.log, "event_log_total");
  o.close();
  return out;
}

}  // namespace zelkor::scheduler::observability
