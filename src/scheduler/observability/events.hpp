#pragma once
// /api/story/{key}: every retained event that concerns one task, oldest
// first; /api/events: recent events of any kind, filtered by key, worker,
// kind and time, newest first up to a limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

// One event of the log as owned texts: the fields its kind carries are set,
// every other one is absent. Reports leave the scheduler thread, so they
// hold no shared texts of the state.
struct EventRecord {
  std::uint64_t timestamp_us = 0;
  std::size_t kind = 0;  // index of the kind in core::scheduler::EventKind
  std::string_view kind_name;
  std::optional<std::string> key;
  std::optional<std::string> worker;
  std::optional<std::string> client;
  std::optional<std::string> client_event_kind;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> from_worker;
  std::optional<std::string> to_worker;
  std::optional<std::int64_t> nbytes;
  std::optional<std::uint64_t> duration_us;
  std::optional<core::SchedulerTaskState> from_state;
  std::optional<core::SchedulerTaskState> to_state;
  // A placement's "data_locality" or "no_deps", or a failed transfer's reason.
  std::optional<std::string> reason;
  std::optional<std::string> for_task;
  std::optional<std::string> cause_key;
  // Placement by data locality only.
  std::optional<std::uint64_t> deps_local;
  std::optional<std::uint64_t> deps_total;
  std::optional<std::int64_t> local_bytes;
};

EventRecord event_record(const core::scheduler::Event& event);

// The log's counters, which both reports carry.
struct EventLogCounters {
  std::uint64_t total = 0;
  std::uint64_t retained = 0;
  std::uint64_t capacity = 0;
  std::uint64_t dropped = 0;
};
EventLogCounters event_log_counters(const core::scheduler::EventLog& log);

struct StoryReport {
  std::uint64_t timestamp_ms = 0;
  std::string key;
  std::vector<EventRecord> events;
  EventLogCounters log;
};

// The story as story_json writes it: views into a StoryReport, made as it is
// written.

// What a story event says besides the story's own key: the members its
// kind carries (so free-form to the dashboard), by a writer of its own.
struct StoryDetails {
  const EventRecord* event = nullptr;
};
void append_json(JsonTag, std::string& out, const StoryDetails& details);

#define ZELKOR_STORY_EVENT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_us)         \
  F(std::string_view, event_type)        \
  F(StoryDetails, details)

struct StoryEvent {
  ZELKOR_JSON_FIELDS(ZELKOR_STORY_EVENT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(StoryEvent);

// A text that need not be UTF-8 (a key as a request named it): written with
// its faults replaced.
struct LossyText {
  std::string_view text;
};
void append_json(JsonTag, std::string& out, const LossyText& text);

// The log's counters (EventLogCounters) follow the events.
#define ZELKOR_STORY_REPORT_MEMBERS(F, S)    \
  F(std::uint64_t, timestamp_ms)             \
  F(LossyText, key)                          \
  F(std::vector<StoryEvent>, events)         \
  F(std::uint64_t, total_events_in_log)      \
  F(std::uint64_t, event_log_retained)       \
  F(std::uint64_t, event_log_capacity)       \
  F(std::uint64_t, event_log_dropped)

struct StoryJson {
  ZELKOR_JSON_FIELDS(ZELKOR_STORY_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(StoryJson);

StoryReport compute_story(core::scheduler::SchedulerStateView state, std::string_view key,
                          std::uint64_t timestamp_ms);
std::string story_json(const StoryReport& report);

struct EventsQuery {
  std::optional<std::string> key{};
  std::optional<std::string> worker{};
  std::optional<std::string> kind{};
  std::optional<std::uint64_t> since_us{};
  std::optional<std::uint64_t> limit{};
};

core::Result<EventsQuery> parse_events_query(std::string_view query);

inline constexpr std::uint64_t kDefaultEventsLimit = 200;
inline constexpr std::uint64_t kMaxEventsLimit = 2000;

struct EventsReport {
  std::uint64_t timestamp_ms = 0;
  // Newest first.
  std::vector<EventRecord> events;
  std::uint64_t total_matching = 0;
  EventLogCounters log;
};

EventsReport compute_events(core::scheduler::SchedulerStateView state, const EventsQuery& query,
                            std::uint64_t timestamp_ms);
std::string events_json(const EventsReport& report);

}  // namespace zelkor::scheduler::observability
