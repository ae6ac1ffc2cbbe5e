#pragma once
// Client telemetry: client events queued process-wide, and the forwarder
// that the one client holding the process's telemetry slot runs on its
// connection thread. Every 100 ms the forwarder sends what accumulated (the
// queued events, the process's new "client." spans, and about once a second
// a sample of the process) to the scheduler in one ClientTelemetry message.
// Nothing here needs the interpreter lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/backend.hpp"
#include "client/connection.hpp"
#include "core/base/types.hpp"
#include "core/wire/messages/records.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"

namespace zelkor::client::telemetry {

inline constexpr std::size_t kMaxQueuedEvents = 800;
inline constexpr std::size_t kMaxEventsPerFlush = 200;
inline constexpr std::uint64_t kMaxSpansPerFlush = 200;
inline constexpr std::chrono::milliseconds kFlushPeriod{100};
// A process sample on every tenth tick: about once a second.
inline constexpr std::uint64_t kTicksPerSample = 10;
inline constexpr std::string_view kClientSpanPrefix = "client.";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Queues one event while some client holds the telemetry slot; drops it
// when none does or when 800 events wait already. Any thread.
void push_event(std::string kind, std::optional<core::TaskKey> key, Metadata metadata);

// Moves what accumulated into one ClientTelemetry message on `backend`: the
// newest "client." spans (at most 200) recorded since the last flush, the
// first 200 queued events, and `metrics` (left empty). Sends nothing when
// all three are empty; a closed queue drops the message.
void flush_once(const core::ClientId& client, const client::ClientBackend& backend,
                std::vector<core::ClientMetricsPoint>& metrics);

// The forwarder task: flushes every 100 ms until `stop` fires or its sender
// is gone, then flushes once more and ends.
runtime::Async<void> run_forwarder(core::ClientId client, client::ClientBackend backend,
                                   runtime::OneshotReceiver<client::Unit> stop);

// The forwarder as the client core takes it.
client::TelemetryForwarder forwarder();

}  // namespace zelkor::client::telemetry
