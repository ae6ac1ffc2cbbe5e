/*
 * Words the refusal of scatter options, makes default keys, checks named values and queues the
 * finished batch. check_scatter_keys does its local check first and asks the scheduler only
 * afterwards, so a repeated name costs no round trip. ScatterBatch gathers values in one message
 * until send moves that message out, after which the batch is spent.
 */
#include "client/scatter.hpp"

#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "client/state_queries.hpp"
#include "core/base/error.hpp"
#include "core/base/text_forms.hpp"

namespace zelkor::client {

std::optional<std::string> unsupported_scatter_options(const ScatterOptions& options) {
  std::string names;
  auto add = [&names](bool given, std::string_view name) {
    if (!given) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(options.broadcast, "broadcast");
  add(options.direct, "direct");
  add(options.timeout, "timeout");
  add(options.asynchronous, "asynchronous");
  if (names.empty()) return std::nullopt;
  return "Client.scatter does not support " + names + " yet";
}

std::string scatter_key(std::string_view client_number, std::uint64_t n) {
  return fmt::format("scatter-{}-{}", client_number, n);
}

std::vector<std::string> repeated_texts(const std::vector<std::string>& texts) {
  // The set holds views into the strings of the caller's list, which stays unchanged during the
  // call; the result holds copies. The list a, b, a, a gives a, a.
  boost::unordered_flat_set<std::string_view> seen;
  std::vector<std::string> repeated;
  for (const std::string& text : texts)
    if (!seen.insert(text).second) repeated.push_back(text);
  return repeated;
}

core::Result<void> check_scatter_keys(ClientShared& shared, const ClientBackend& backend,
                                      const std::vector<std::string>& keys, std::chrono::nanoseconds time_limit) {
  if (auto repeated = repeated_texts(keys); !repeated.empty()) {
    return core::fail("Cannot scatter duplicate keys: " + core::list_form(repeated), core::ErrorCode::kFailed);
  }
  // Must come before the query: an empty key list there asks for every task, and each task found
  // would count as a clash.
  if (keys.empty()) return {};
  std::vector<core::TaskKey> asked(keys.begin(), keys.end());
  auto state = query_scheduler_state(shared, backend, std::move(asked), false, time_limit);
  if (!state) return std::unexpected(std::move(state.error()));
  // The report lists just those asked keys that exist, so no tasks means that every name was free
  // when the scheduler answered.
  if (state->tasks.empty()) return {};
  std::vector<std::string> existing;
  existing.reserve(state->tasks.size());
  for (const core::TaskStateInfo& task : state->tasks) existing.push_back(task.key.str());
  return core::fail("Cannot scatter to existing keys: " + core::list_form(existing), core::ErrorCode::kFailed);
}

void ScatterBatch::add(core::TaskKey key, core::SerializedValue value, std::int64_t nbytes) {
  message_.data.push_back(core::ScatterDataSpec{std::move(key), std::move(value), nbytes});
}

// Callable on an rvalue only, because the message is moved out even when queueing it fails.
core::Result<void> ScatterBatch::send(const ClientShared& shared, const ClientBackend& backend) && {
  return send_while_connected(shared, backend, core::SchedulerMessage(std::move(message_)),
                              "Connection to scheduler closed before scatter completed");
}

}  // namespace zelkor::client
