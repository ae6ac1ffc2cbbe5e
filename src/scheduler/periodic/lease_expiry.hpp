#pragma once
// The scheduler's periodic check of the state, run after every inbound chunk
// and on the one-second tick: fails peer transfers whose lease ran out
// (paced and capped by the core) and, when stall detection is configured,
// publishes a stall snapshot at most every 5 s.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/scheduler/message_maps.hpp"
#include "core/scheduler/tables.hpp"
#include "scheduler/stall/stall_snapshot.hpp"

namespace zelkor::scheduler {

struct PeriodicSettings {
  static constexpr std::chrono::seconds kDefaultTransferTimeout{120};

  // 0 turns lease expiry off.
  std::chrono::nanoseconds transfer_timeout = kDefaultTransferTimeout;
  // Whether ZELKOR_STALL_TIMEOUT is set at all: snapshots are published even
  // when its value cannot be read (the detector then stays off).
  bool publish_stall_snapshots = false;

  // From the raw texts of ZELKOR_TRANSFER_TIMEOUT and ZELKOR_STALL_TIMEOUT
  // (nothing: unset or not UTF-8); an unreadable time-out is the default.
  static PeriodicSettings from(std::optional<std::string_view> transfer_timeout,
                               std::optional<std::string_view> stall_timeout);
};

// Expires leases at `now` and publishes a snapshot taken at `wall_ns` into
// `cell` when due; returns the messages the failed transfers produce.
core::scheduler::MessageMaps expire_pending_transfer_leases(core::scheduler::SchedulerState& state,
                                                            const PeriodicSettings& settings, StallSnapshotCell& cell,
                                                            core::scheduler::Time now, std::uint64_t wall_ns);

}  // namespace zelkor::scheduler
