#pragma once
// Pins the scheduler's event-loop thread to one processor core, chosen from
// ZELKOR_SCHEDULER_CORE's text (read by the scheduler thread's settings),
// before the loop starts: the loop then keeps its caches and is not moved
// between cores under load.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkor::scheduler {

// The core to pin to for the variable's text (nothing: unset or not UTF-8)
// on a machine of `ncpu` configured cores. Nothing means "do not pin": unset,
// empty, "off", "-1" or "none" (exact, after trimming). A number below ncpu
// is that core; anything else, an out-of-range number included, is the last
// core.
std::optional<std::uint64_t> choose_scheduler_core(std::optional<std::string_view> text, std::uint64_t ncpu);

// Configured processors, at least 1.
std::uint64_t configured_cores() noexcept;

// Restricts the calling thread to `core`, within the cores it is allowed to
// run on; false when that core is not among them or the call fails. Threads
// it starts afterwards go back to the wider set (keep_process_affinity).
bool pin_current_thread(std::uint64_t core) noexcept;

// Pins the calling thread to the core chosen for `scheduler_core`, the
// variable's text; logs the outcome. A failure is only logged: the scheduler
// runs unpinned.
void pin_event_loop_thread(std::optional<std::string_view> scheduler_core);

}  // namespace zelkor::scheduler
