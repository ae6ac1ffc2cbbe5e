#pragma once
// Pinning an event-loop thread to one core must not pin the helper threads
// it starts (blocking pool, dashboard, reports): a new thread inherits its
// creator's affinity. The pinning thread records the set it was allowed
// before; helper threads call keep_process_affinity first.

#include <cstdint>

namespace zelkor::runtime {

// Restricts the calling thread to `core`, within the cores it is allowed to
// run on, and records that wider set for keep_process_affinity; false when
// the core is not among them or the call fails.
bool pin_current_thread_to(std::uint64_t core) noexcept;

// Once some thread of the process was pinned, puts the calling thread back on
// the set that thread had before; otherwise does nothing.
void keep_process_affinity() noexcept;

}  // namespace zelkor::runtime
