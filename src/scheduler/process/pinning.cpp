/*
 * Turns a text setting and the configured processor count into a core number, restricts the
 * calling thread to that core and logs the outcome; when no core is chosen, the thread is left as
 * it was.
 */
#include "scheduler/process/pinning.hpp"

#include <unistd.h>

#include "core/base/env.hpp"
#include "core/observe/log.hpp"
#include "runtime/thread_affinity.hpp"

namespace zelkor::scheduler {

std::optional<std::uint64_t> choose_scheduler_core(std::optional<std::string_view> text, std::uint64_t ncpu) {
  if (!text) return std::nullopt;
  const std::string_view v = core::trim_white_space(*text);
  if (v.empty() || v == "off" || v == "-1" || v == "none") return std::nullopt;
  // Zero is split off because 0 - 1 would wrap to the largest 64-bit value.
  const std::uint64_t last = ncpu == 0 ? 0 : ncpu - 1;
  const std::optional<std::uint64_t> requested = core::parse_u64_decimal(v);
  // With ncpu 8, "3" gives core 3, while "8" fails the range test and gives last, core 7.
  return requested && *requested < ncpu ? *requested : last;
}

std::uint64_t configured_cores() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n < 1 ? 1 : static_cast<std::uint64_t>(n);
}

bool pin_current_thread(std::uint64_t core) noexcept { return runtime::pin_current_thread_to(core); }

void pin_event_loop_thread(std::optional<std::string_view> scheduler_core) {
  const std::uint64_t ncpu = configured_cores();
  const std::optional<std::uint64_t> chosen = choose_scheduler_core(scheduler_core, ncpu);
  if (!chosen) return;
  if (pin_current_thread(*chosen))
    ZLOG_INFO("lifecycle", "Pinned scheduler event loop to core {} (of {} cores)", *chosen, ncpu);
  else
    ZLOG_WARN("lifecycle", "Could not pin scheduler event loop to core {} (affinity unsupported?)", *chosen);
}

}  // namespace zelkor::scheduler
