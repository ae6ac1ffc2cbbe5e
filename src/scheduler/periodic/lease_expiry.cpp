/*
 * Turns the raw time-out texts into settings and runs one periodic pass over the state with them.
 * Leases are expired before the snapshot is offered, so a published one shows the state after
 * those transfers have failed.
 */
#include "scheduler/periodic/lease_expiry.hpp"

#include "core/base/duration.hpp"
#include "core/scheduler/dispatch.hpp"

namespace zelkor::scheduler {

namespace cs = core::scheduler;

PeriodicSettings PeriodicSettings::from(std::optional<std::string_view> transfer_timeout,
                                        std::optional<std::string_view> stall_timeout) {
  PeriodicSettings s;
  if (transfer_timeout) s.transfer_timeout = core::parse_duration(*transfer_timeout).value_or(kDefaultTransferTimeout);
  s.publish_stall_snapshots = stall_timeout.has_value();
  return s;
}

cs::MessageMaps expire_pending_transfer_leases(cs::SchedulerState& state, const PeriodicSettings& settings,
                                               StallSnapshotCell& cell, cs::Time now, std::uint64_t wall_ns) {
  // A negative limit becomes 0, which means no expiry; cast directly, -1 would turn into a limit
  // of about 1.8e19 ns.
  const std::uint64_t timeout_ns =
      settings.transfer_timeout.count() > 0 ? static_cast<std::uint64_t>(settings.transfer_timeout.count()) : 0;
  cs::ExpiredLeases expired = cs::expire_transfer_leases(state, now, timeout_ns);
  if (settings.publish_stall_snapshots) cell.maybe_publish(state, wall_ns);
  return std::move(expired.messages);
}

}  // namespace zelkor::scheduler
