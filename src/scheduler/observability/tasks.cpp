/*
 * Answers task-list queries and makes the task rows that other reports reuse. A query string goes
 * through parse_tasks_query into a TasksQuery, which compute_tasks_report applies to the task
 * table in one pass, and tasks_json writes the result. Rows come in two grades: list_row fills the
 * short form, and task_info_of adds the group and error text to it. make_task_info is the entry
 * for callers that have only a key.
 */
#include "scheduler/observability/tasks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/env.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/query.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::SchedulerStateView;
using core::scheduler::TaskState;

// The first worker rule: processing there, else held there first.
std::optional<std::string> current_worker(const TaskState& ts) {
  if (ts.processing_on) return ts.processing_on->str();
  if (const auto* holder = ts.who_has.first_member()) return holder->str();
  return std::nullopt;
}

TaskInfo list_row(SchedulerStateView state, const TaskState& ts) {
  TaskInfo info;
  info.duration_avg = -1.0;
  info.key = ts.key.str();
  info.prefix = std::string(core::key_split(ts.key.view()));
  info.state = core::to_text(ts.state);
  info.nbytes = ts.nbytes;
  info.worker = current_worker(ts);
  info.n_dependencies = ts.dependencies.size();
  info.n_dependents = ts.dependents.size();
  // The index is checked against the table first; one beyond its end leaves the -1.0 set above.
  if (ts.prefix < state.prefixes().size()) info.duration_avg = state.prefixes()[ts.prefix].duration_average;
  return info;
}

}  // namespace

TaskInfo task_info_of(SchedulerStateView state, const TaskState& ts) {
  TaskInfo info = list_row(state, ts);
  // A group index outside the table leaves both group fields unset.
  if (ts.group < state.groups().size()) {
    const auto& group = state.groups()[ts.group];
    info.group = group.name.str();
    info.group_metadata = group.group_metadata;
  }
  // The formatted traceback is the task's error as text; the exception
  // itself is kept pickled.
  if (ts.traceback) info.exception_text = ts.traceback->str();
  return info;
}

TaskInfo make_task_info(SchedulerStateView state, std::string_view key) {
  // A key with a record gets the full row, the same as from task_info_of; the lines below serve
  // only keys without one.
  if (const TaskState* ts = state.task(core::SharedText(key))) return task_info_of(state, *ts);
  TaskInfo info;
  info.key = std::string(key);
  info.prefix = std::string(core::key_split(key));
  info.state = "Unknown";
  info.duration_avg = -1.0;
  return info;
}

ZELKOR_JSON_WRITER(TaskInfo, ZELKOR_TASK_INFO_MEMBERS)
ZELKOR_JSON_WRITER(TasksReport, ZELKOR_TASKS_REPORT_MEMBERS)

std::vector<std::string> split_trimmed_list(std::string_view text) {
  // Empty pieces are kept, so "a, b,,c" gives "a", "b", "" and "c", and an empty text gives one
  // empty piece. Without a comma, substr takes the whole rest, which is the last piece.
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    out.emplace_back(core::trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

core::Result<TasksQuery> parse_tasks_query(std::string_view query) {
  auto fields = known_fields(query, {"state", "prefix", "worker", "limit"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto limit = unsigned_field(*fields, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  // The values are matched to members by position, and the first three have the same type, so a
  // changed member order in TasksQuery would still compile and mix up the filters. The limit is
  // passed on as given and capped in compute_tasks_report.
  return TasksQuery{text_field(*fields, "state"), text_field(*fields, "prefix"), text_field(*fields, "worker"),
                    *limit};
}

TasksReport compute_tasks_report(SchedulerStateView state, const TasksQuery& query, std::uint64_t timestamp_ms) {
  // A request for 5000 rows gets at most 100, and one without a limit at most 20. The cap also
  // bounds the reserve below.
  const std::uint64_t limit = query.limit ? std::min(*query.limit, kMaxTasksLimit) : kDefaultTasksLimit;

  // A state filter names the states it selects, by their lower-cased names.
  std::optional<std::array<bool, core::scheduler::kStateCount>> states;
  if (query.state) {
    states.emplace();
    states->fill(false);
    std::vector<std::string> wanted = split_trimmed_list(*query.state);
    for (auto& w : wanted) w = ascii_lower(w);
    // The wanted names become one flag per state, so the pass over the tasks needs an array lookup
    // instead of text comparisons. A name that matches no state sets no flag; if none match, the
    // filter selects no task.
    for (std::size_t s = 0; s < core::scheduler::kStateCount; ++s) {
      const std::string name = ascii_lower(core::to_text(static_cast<core::SchedulerTaskState>(s)));
      (*states)[s] = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    }
  }
  std::optional<core::TextSet> prefixes;
  if (query.prefix) {
    prefixes.emplace();
    // Prefixes are compared as written, with no lower-casing, unlike the state names.
    for (const auto& p : split_trimmed_list(*query.prefix)) prefixes->insert(core::SharedText(p));
  }

  TasksReport report;
  report.timestamp_ms = timestamp_ms;
  report.tasks.reserve(static_cast<std::size_t>(limit));
  for (const auto& entry : state.tasks()) {
    const TaskState& ts = *entry.second;
    if (states && !(*states)[static_cast<std::size_t>(ts.state)]) continue;
    if (prefixes && !prefixes->contains(core::key_split(ts.key.view()))) continue;
    if (query.worker) {
      // Any holder counts here, while the row names only the first. A task held by A and then B
      // matches a filter for B, yet its row shows A if nobody is processing it.
      const bool processing_there = ts.processing_on && ts.processing_on->view() == *query.worker;
      if (!processing_there &&
          !ts.who_has.any_of([&](const core::SharedText& w) { return w.view() == *query.worker; }))
        continue;
    }
    // The loop goes on after the rows are full, because total_matching counts every match: 250
    // matches with a limit of 20 give 20 rows and a total of 250.
    ++report.total_matching;
    if (report.tasks.size() < limit) report.tasks.push_back(list_row(state, ts));
  }
  return report;
}

std::string tasks_json(const TasksReport& report) {
  std::string out;
  append_json(JsonTag{}, out, report);
  return out;
}

}  // namespace zelkor::scheduler::observability
