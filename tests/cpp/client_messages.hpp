#pragma once
// Vocabulary for tests of the client: the messages it queues and receives,
// built with numbered keys, and a short text of a batch's shape.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/wire/messages/message.hpp"

namespace zelkor::test {

inline core::TaskKey numbered_key(std::string_view prefix, std::size_t i) {
  return core::TaskKey(fmt::format("{}-{}", prefix, i));
}

// A graph update of `client` with tasks t-<from>.. and keys k-<from>..
inline core::Message graph_update(std::string_view client, std::size_t tasks, std::size_t keys = 0,
                                  std::optional<std::string> group = std::nullopt, std::size_t from = 0) {
  core::to_scheduler::UpdateGraph g;
  for (std::size_t i = 0; i < tasks; ++i) {
    core::TaskSpec spec;
    spec.key = numbered_key("t", from + i);
    g.tasks.push_back(std::move(spec));
  }
  for (std::size_t i = 0; i < keys; ++i) g.keys.push_back(numbered_key("k", from + i));
  g.client = core::ClientId(client);
  g.group = std::move(group);
  return core::ToScheduler{std::move(g)};
}

// A release of keys r-<from>.. by `client`.
inline core::Message release(std::string_view client, std::size_t keys, std::size_t from = 0) {
  core::to_scheduler::ClientReleasesKeys r;
  for (std::size_t i = 0; i < keys; ++i) r.keys.push_back(numbered_key("r", from + i));
  r.client = core::ClientId(client);
  return core::ToScheduler{std::move(r)};
}

// The scheduler query that any client may send: a dump of its state.
inline core::SchedulerMessage dump_query(std::uint64_t id) { return core::to_scheduler::QueryDumpState{id}; }

inline core::Message desires(std::string_view client, std::string_view key) {
  return core::ToScheduler{core::to_scheduler::ClientDesires{{core::TaskKey(key)}, core::ClientId(client)}};
}

// "G(c:tasks/keys)", "Gg(...)" for a grouped update, "R(c:keys)", "D" for
// any other message.
inline std::string shape(const core::Message& m) {
  const auto* to = std::get_if<core::ToScheduler>(&m);
  if (to != nullptr) {
    if (const auto* g = std::get_if<core::to_scheduler::UpdateGraph>(&to->msg)) {
      return fmt::format("G{}({}:{}/{})", g->group ? "g" : "", g->client.view(), g->tasks.size(), g->keys.size());
    }
    if (const auto* r = std::get_if<core::to_scheduler::ClientReleasesKeys>(&to->msg)) {
      return fmt::format("R({}:{})", r->client.view(), r->keys.size());
    }
  }
  return "D";
}

inline std::string shape(const std::vector<core::Message>& batch) {
  std::string out;
  for (const auto& m : batch) out += (out.empty() ? "" : " ") + shape(m);
  return out;
}

}  // namespace zelkor::test
