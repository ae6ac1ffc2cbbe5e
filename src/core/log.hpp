#pragma once
// The logging facade: an event is a level, a target (a module path such as
// "zelkor_core::scheduler::transitions" or a topic such as "spill") and a
// message formatted with fmt. A call below every listener's level costs one
// relaxed atomic load; formatting happens only when someone listens.
//
// Listeners: one hook per thread (each role routes its thread's events into
// its own capture), plus the process-wide formatted output on standard error.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelkor::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view to_text(LogLevel level) noexcept;

// The lowest level any listener may want; events below it are dropped at once.
extern std::atomic<std::uint8_t> g_log_floor;

inline bool log_level_maybe_enabled(LogLevel level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_log_floor.load(std::memory_order_relaxed);
}

// Hands one event to the thread's hook and to the process-wide output.
void log_emit(LogLevel level, std::string_view target, std::string_view message);

// Whether the thread's hook or the process output wants events of this level
// and target; a call site may ask before doing expensive work.
bool log_wanted(LogLevel level, std::string_view target) noexcept;

struct LogHook {
  // Whether the hook wants an event; asked before the message is formatted.
  std::function<bool(LogLevel, std::string_view target)> wants;
  std::function<void(LogLevel, std::string_view target, std::string_view message)> on_event;
  // The lowest level this hook can ever want (lowers the process floor).
  LogLevel floor = LogLevel::Trace;
};

// Installs (or, with an empty hook, removes) the calling thread's hook.
void set_thread_log_hook(LogHook hook);

// Recomputes the floor after the process-wide output's levels change.
void log_refresh_floor() noexcept;

}  // namespace zelkor::core

#define ZLOG(level, target, ...)                                                        \
  do {                                                                                  \
    if (::zelkor::core::log_level_maybe_enabled(level) &&                               \
        ::zelkor::core::log_wanted(level, target)) {                                    \
      ::zelkor::core::log_emit(level, target, ::fmt::format(__VA_ARGS__));              \
    }                                                                                   \
  } while (0)

#define ZLOG_TRACE(target, ...) ZLOG(::zelkor::core::LogLevel::Trace, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zelkor::core::LogLevel::Debug, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zelkor::core::LogLevel::Info, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zelkor::core::LogLevel::Warn, target, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG(::zelkor::core::LogLevel::Error, target, __VA_ARGS__)
