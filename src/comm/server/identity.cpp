/*
 * Checks the names that messages carry against the name of the connection they arrived on. Only
 * the ToScheduler alternative is examined; other messages register nothing and pass the filter.
 * registered_identity and registers_client read a connection's first message, while
 * drop_foreign_messages filters a batch by asking foreign_sender about each entry and logging the
 * reason it gives. Nothing is remembered between calls, so the caller keeps the registered name
 * and passes it in as `peer`.
 */
#include "comm/server/identity.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "core/observe/log.hpp"

namespace zelkor::comm::server {

namespace ts = core::to_scheduler;

namespace {

// An empty result means the names match, and text is formatted only on a mismatch. With kind
// "TaskFinished", role "worker", named "w2" and peer "w1" the result reads: TaskFinished names
// worker "w2".
std::optional<std::string> unless_named(std::string_view kind, std::string_view role,
                                        std::string_view named, std::string_view peer) {
  if (named == peer) return std::nullopt;
  return fmt::format("{} names {} \"{}\"", kind, role, named);
}

// Messages a worker sends about itself, with the field that names it.
template <class T>
constexpr bool kWorkerReport =
    std::is_same_v<T, ts::StateCleared> || std::is_same_v<T, ts::TaskFinished> ||
    std::is_same_v<T, ts::TasksFinished> || std::is_same_v<T, ts::TaskErred> ||
    std::is_same_v<T, ts::Heartbeat> || std::is_same_v<T, ts::DataReceived> ||
    std::is_same_v<T, ts::PushedDataFreed> || std::is_same_v<T, ts::CancelComputeDone> ||
    std::is_same_v<T, ts::LogsResponse> ||
    std::is_same_v<T, ts::SpansResponse>;

// Keep this in step with kWorkerReport: a type added only there still compiles, but reaches the
// empty string and leaves the warning without a kind.
template <class T>
constexpr std::string_view kind_name() {
  if constexpr (std::is_same_v<T, ts::StateCleared>) return "StateCleared";
  if constexpr (std::is_same_v<T, ts::TaskFinished>) return "TaskFinished";
  if constexpr (std::is_same_v<T, ts::TasksFinished>) return "TasksFinished";
  if constexpr (std::is_same_v<T, ts::TaskErred>) return "TaskErred";
  if constexpr (std::is_same_v<T, ts::Heartbeat>) return "Heartbeat";
  if constexpr (std::is_same_v<T, ts::DataReceived>) return "DataReceived";
  if constexpr (std::is_same_v<T, ts::PushedDataFreed>) return "PushedDataFreed";
  if constexpr (std::is_same_v<T, ts::CancelComputeDone>) return "CancelComputeDone";
  if constexpr (std::is_same_v<T, ts::LogsResponse>) return "LogsResponse";
  if constexpr (std::is_same_v<T, ts::SpansResponse>) return "SpansResponse";
  return "";
}

}  // namespace

std::optional<core::SharedText> registered_identity(const core::Message& first) {
  const auto* to_scheduler = std::get_if<core::ToScheduler>(&first);
  if (to_scheduler == nullptr) return std::nullopt;
  if (const auto* w = std::get_if<ts::RegisterWorker>(&to_scheduler->msg)) return w->address;
  if (const auto* c = std::get_if<ts::RegisterClient>(&to_scheduler->msg)) return c->client;
  return std::nullopt;
}

bool registers_client(const core::Message& first) {
  const auto* to_scheduler = std::get_if<core::ToScheduler>(&first);
  return to_scheduler != nullptr && std::holds_alternative<ts::RegisterClient>(to_scheduler->msg.as_variant());
}

std::optional<std::string> foreign_sender(const core::Message& message, std::string_view peer) {
  const auto* to_scheduler = std::get_if<core::ToScheduler>(&message);
  if (to_scheduler == nullptr) return std::nullopt;
  return std::visit(
      [&](const auto& m) -> std::optional<std::string> {
        using T = std::decay_t<decltype(m)>;
        // One branch serves every kWorkerReport type, so each needs a `worker` field with view();
        // a type without it fails to compile here.
        if constexpr (kWorkerReport<T>) {
          return unless_named(kind_name<T>(), "worker", m.worker.view(), peer);
        } else if constexpr (std::is_same_v<T, ts::RegisterWorker>) {
          // Repeating the connection's own registration passes; one with a different address is
          // refused.
          return unless_named("RegisterWorker", "worker", m.address.view(), peer);
        } else if constexpr (std::is_same_v<T, ts::RegisterClient>) {
          return unless_named("RegisterClient", "client", m.client.view(), peer);
        } else if constexpr (std::is_same_v<T, ts::TransferFailed>) {
          // Either end of a transfer may report its failure.
          if (m.from_worker == peer || m.to_worker == peer) return std::nullopt;
          return fmt::format("TransferFailed names workers \"{}\" and \"{}\"", m.from_worker.view(),
                             m.to_worker.view());
        } else if constexpr (std::is_same_v<T, ts::PeerDisconnected>) {
          // Refused whatever `peer` is, so no name is compared.
          return std::string("PeerDisconnected is only made by the server");
        } else {
          // Kinds without a branch pass unchecked, so a new message that names its sender needs a
          // branch here or an entry in kWorkerReport.
          return std::nullopt;
        }
      },
      to_scheduler->msg.as_variant());
}

void drop_foreign_messages(std::vector<core::Message>& batch, std::string_view peer,
                           std::string_view log_target) {
  std::erase_if(batch, [&](const core::Message& m) {
    auto why = foreign_sender(m, peer);
    if (!why) return false;
    ZLOG_WARN(log_target, "Dropping message from {}: {}", peer, *why);
    return true;
  });
}

}  // namespace zelkor::comm::server
