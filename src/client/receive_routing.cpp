#include "client/receive_routing.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/notice_filter.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::client {

namespace {

namespace tc = core::to_client;

std::uint64_t query_id_of(const core::SchedulerQueryResponse& response) {
  return std::visit([](const auto& r) { return r.query_id; }, response.as_variant());
}

// Once per time the cluster runs out of workers (the scheduler tells it
// once): the waits of this client's calls last until a worker joins, which
// nothing else would explain. Visible whatever the log configuration.
void warn_no_workers(std::uint64_t waiting) {
  const std::string text = fmt::format(
      "No worker is left in the cluster: {} tasks this client waits for cannot run until a worker joins", waiting);
  ZLOG_WARN("client", "{}", text);
  const std::string line = "ZELKOR_NO_WORKERS " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What pass 2 lists for passes 3 and 4.
struct Listed {
  std::vector<std::pair<TaskKey, ResultEntry>> results;
  std::vector<TaskKey> in_memory;
};

void list_notice(ClientShared& shared, const UnappliedReleases::Held& releases, core::ClientMessage notice,
                 Listed& listed) {
  if (!keep_notice(releases, notice)) return;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, tc::KeyInMemory>) {
          listed.in_memory.push_back(std::move(m.key));
        } else if constexpr (std::is_same_v<M, tc::KeysInMemory>) {
          for (auto& key : m.keys) listed.in_memory.push_back(std::move(key));
        } else if constexpr (std::is_same_v<M, tc::TaskErred>) {
          listed.results.emplace_back(std::move(m.key), ResultError{std::move(m.exception)});
        } else if constexpr (std::is_same_v<M, tc::TaskResult>) {
          listed.results.emplace_back(std::move(m.key), ResultValue{std::move(m.value)});
        } else if constexpr (std::is_same_v<M, tc::TaskResults>) {
          for (auto& r : m.results) listed.results.emplace_back(std::move(r.key), ResultValue{std::move(r.value)});
        } else if constexpr (std::is_same_v<M, tc::SubmissionIngested>) {
          shared.pending_submissions().answer(m.submission_id, Unit{});
        } else if constexpr (std::is_same_v<M, tc::SubmissionFailed>) {
          shared.pending_submissions().answer(m.submission_id, SubmissionRefused{std::move(m.exception), m.fallback});
        } else if constexpr (std::is_same_v<M, tc::RestartComplete>) {
          shared.pending_restarts().answer(m.request_id, Unit{});
        } else if constexpr (std::is_same_v<M, tc::ClusterRestarted>) {
          shared.note_cluster_restart();
          // What arrived before the notice belongs to the cleared
          // generation: storing it would hand a stale value to a key
          // submitted again after the restart.
          listed.results.clear();
          listed.in_memory.clear();
        } else if constexpr (std::is_same_v<M, tc::RegistrationRefused>) {
          // The scheduler closes the connection next: its reason, not the
          // end of the stream, is what the client's waiters report.
          ZLOG_ERROR("client", "Scheduler refused the registration: {}", m.reason);
          shared.record_client_disconnect_reason("registration refused: " + m.reason);
          shared.mark_client_disconnected();
        } else if constexpr (std::is_same_v<M, tc::NoWorkers>) {
          warn_no_workers(m.waiting);
        }
      },
      notice.as_variant());
}

// Files what pass 2 listed: results, the first error, signals. True when
// anything was filed.
bool file_listed(ClientShared& shared, Listed listed) {
  if (listed.results.empty() && listed.in_memory.empty()) return false;
  std::optional<FirstError> first_error;
  std::vector<TaskKey> finished;
  finished.reserve(listed.results.size() + listed.in_memory.size());
  for (const auto& [key, entry] : listed.results) {
    if (!first_error) {
      if (const auto* e = std::get_if<ResultError>(&entry)) first_error = FirstError{key, e->exception};
    }
    finished.push_back(key);
  }
  for (auto& key : listed.in_memory) finished.push_back(std::move(key));

  if (!listed.results.empty()) {
    auto span = core::open_span("client.receive_result");
    shared.store_results(std::move(listed.results));
  }
  if (first_error) shared.note_first_error(first_error->key, first_error->exception);
  shared.set_signals(finished);
  return true;
}

}  // namespace

std::vector<core::ClientMessage> answer_queries(ClientShared& shared, std::vector<core::Message> batch) {
  std::vector<core::ClientMessage> notices;
  for (auto& message : batch) {
    if (auto* to_client = std::get_if<core::ToClient>(&message)) {
      if (const auto* r = std::get_if<tc::TaskResult>(&to_client->msg)) {
        ZLOG_INFO("client", "Client recv: TaskResult for key {}", r->key.view());
      } else if (const auto* rs = std::get_if<tc::TaskResults>(&to_client->msg)) {
        ZLOG_INFO("client", "Client recv: TaskResults batch ({} keys)", rs->results.size());
      }
      notices.push_back(std::move(to_client->msg));
    } else if (auto* reply = std::get_if<core::QueryResponse>(&message)) {
      const auto id = query_id_of(reply->response);
      shared.pending_queries().answer(id, std::move(reply->response));
    }
  }
  return notices;
}

void route_received_batch(ClientShared& shared, std::vector<core::Message> batch) {
  std::vector<core::ClientMessage> notices = answer_queries(shared, std::move(batch));
  if (notices.empty()) return;
  bool filed = false;
  // Checked and filed with the releases held: a future let go of between
  // the check of its key's notice and the filing, and the key submitted
  // again at once, would have the new future take the old run's outcome.
  shared.unapplied_releases().hold([&](const UnappliedReleases::Held& releases) {
    Listed listed;
    for (auto& notice : notices) list_notice(shared, releases, std::move(notice), listed);
    filed = file_listed(shared, std::move(listed));
  });
  if (filed) shared.signal_batch_notify();
}

}  // namespace zelkor::client
