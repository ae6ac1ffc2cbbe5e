/*
 * Routes log events to a hook held by the calling thread and keeps one process-wide floor that
 * lets callers skip unwanted events cheaply. set_thread_log_hook counts each hook's floor by level
 * under a mutex, and the lowest level in use becomes g_log_floor. log_wanted and log_emit read
 * only thread-local state, so they take no lock.
 */
#include "core/log.hpp"

#include <mutex>
#include <vector>

namespace zelkor::core {

// Nothing listens until a hook is installed or the stderr output is set up.
std::atomic<std::uint8_t> g_log_floor{static_cast<std::uint8_t>(LogLevel::Error) + 1};

namespace {

thread_local LogHook t_hook;
thread_local bool t_has_hook = false;

std::mutex g_floor_mutex;
// Floors of the installed hooks (a multiset kept as a count per level).
std::uint32_t g_hook_floors[5] = {0, 0, 0, 0, 0};

// The caller holds g_floor_mutex. With hooks at Info and Error the floor is 2; with none it is 5,
// above Error, so log_level_maybe_enabled rejects each level.
void recompute_floor_locked() {
  std::uint8_t floor = static_cast<std::uint8_t>(LogLevel::Error) + 1;
  for (std::uint8_t l = 0; l < 5; ++l) {
    if (g_hook_floors[l] > 0) {
      floor = l;
      break;
    }
  }
  g_log_floor.store(floor, std::memory_order_relaxed);
}

}  // namespace

std::string_view to_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  return "?";
}

bool log_wanted(LogLevel level, std::string_view target) noexcept {
  return t_has_hook && t_hook.wants && t_hook.wants(level, target);
}

void log_emit(LogLevel level, std::string_view target, std::string_view message) {
  if (t_has_hook && t_hook.on_event) t_hook.on_event(level, target, message);
}

void set_thread_log_hook(LogHook hook) {
  std::lock_guard lock(g_floor_mutex);
  // The old floor must be uncounted before t_hook is overwritten, and on_event tested before hook
  // is moved from.
  if (t_has_hook) --g_hook_floors[static_cast<std::uint8_t>(t_hook.floor)];
  t_has_hook = static_cast<bool>(hook.on_event);
  t_hook = std::move(hook);
  if (t_has_hook) ++g_hook_floors[static_cast<std::uint8_t>(t_hook.floor)];
  recompute_floor_locked();
}

void log_refresh_floor() noexcept {
  std::lock_guard lock(g_floor_mutex);
  recompute_floor_locked();
}

}  // namespace zelkor::core
