#pragma once
// The logging facade: an event is a level, a target (a module path such as
// "zelkor_core::scheduler::transitions" or a topic such as "spill") and a
// message formatted with fmt. A call below every listener's level costs one
// relaxed atomic load; formatting happens only when someone listens.
//
// Listeners: one hook per thread (each role routes its thread's events into
// its own capture), plus the process-wide formatted output on standard error,
// which exists only when installed (from ZELKOR_LOG). Each listener filters
// on its own: an event may reach one and not the other.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace zelkor::core {

// Declaration order is the wire tag and the comparison order.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };
// Its number of values, for the wire's enum check.
constexpr std::uint32_t wire_enum_count(LogLevel) noexcept { return 5; }

std::string_view to_text(LogLevel level) noexcept;

// "trace", "debug", "info", "warn"/"warning", "error" in any letter case;
// no trimming; anything else gives nothing.
std::optional<LogLevel> parse_log_level(std::string_view text) noexcept;

// The lowest level any listener may want; events below it are dropped at once.
extern std::atomic<std::uint8_t> g_log_floor;

inline bool log_level_maybe_enabled(LogLevel level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_log_floor.load(std::memory_order_relaxed);
}

// Hands one event to each listener that wants it.
void log_emit(LogLevel level, std::string_view target, std::string_view message);

// The listeners that want an event, as bits (zero: none). A call site that
// asked once passes them on, so that the filters are not asked again.
inline constexpr unsigned kLogToHook = 1;
inline constexpr unsigned kLogToStderr = 2;
inline constexpr unsigned kLogToCapture = 4;  // the thread hook's capture
unsigned log_listeners(LogLevel level, std::string_view target) noexcept;

// The calling thread's logging state. A call site reads it once and passes it
// on: a thread_local costs a lookup per use in this shared library.
struct LogThread;
LogThread& log_thread() noexcept;
unsigned log_listeners(LogThread& thread, LogLevel level, std::string_view target) noexcept;

// A call site's memory of the listeners its last event had, and for which
// thread hook, output and level: the filters are asked again only when one
// of those changed. Only a site whose target cannot change has one.
struct LogSite {
  std::atomic<std::uint64_t> seen{0};
};
template <std::size_t N>
LogSite* log_site_for(const char (&)[N], LogSite& site) noexcept {
  return &site;
}
template <std::size_t N>
LogSite* log_site_for(char (&)[N], LogSite&) noexcept {
  return nullptr;
}
template <class Target>
LogSite* log_site_for(const Target&, LogSite&) noexcept {
  return nullptr;
}
unsigned log_listeners(LogThread& thread, LogSite* site, LogLevel level, std::string_view target) noexcept;

// Hands an event to the listeners named, with the message formatted into a
// buffer on this function's stack (not the caller's, which may be a coroutine
// frame): a captured event, several per task at info level, then costs only
// the capture's own copy.
void log_emit_vformat(unsigned listeners, LogLevel level, std::string_view target, fmt::string_view format,
                      fmt::format_args args);
template <class... Args>
void log_emit_formatted(unsigned listeners, LogLevel level, std::string_view target,
                        fmt::format_string<Args...> format, const Args&... args) {
  log_emit_vformat(listeners, level, target, format, fmt::make_format_args(args...));
}
// The same for a call site that holds the thread's state. A captured event
// is formatted once, straight into the text of the record the capture keeps.
void log_emit_vformat(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                      fmt::string_view format, fmt::format_args args);

// An argument of the usual kinds (a text, an integer) as a plain "{}" field
// shows it, read at the call site: such a line is written without visiting
// fmt's packed arguments.
struct LogArg {
  enum Kind : std::uint8_t { Text, Unsigned, Signed };
  Kind kind = Text;
  std::string_view text;
  std::uint64_t number = 0;
};
namespace log_args {
template <class T>
inline constexpr bool kNumber = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                                !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && sizeof(T) <= 8;
template <class T>
inline constexpr bool kPlain = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> || kNumber<T>;
template <class T>
LogArg read(const T& value) noexcept {
  if constexpr (!kNumber<T>) {
    return LogArg{LogArg::Text, std::string_view(value), 0};
  } else if constexpr (std::is_signed_v<T>) {
    return LogArg{LogArg::Signed, {}, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
  } else {
    return LogArg{LogArg::Unsigned, {}, static_cast<std::uint64_t>(value)};
  }
}
}  // namespace log_args

// As log_emit_vformat, with the arguments also read as `fields` (one per
// argument); `args` serves a format other than plain fields.
void log_emit_fields(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                     fmt::string_view format, const LogArg* fields, std::size_t count, fmt::format_args args);

template <class... Args>
void log_emit_formatted(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                        fmt::format_string<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) > 0 && (log_args::kPlain<Args> && ...)) {
    const LogArg fields[] = {log_args::read(args)...};
    log_emit_fields(thread, listeners, level, target, format, fields, sizeof...(Args), fmt::make_format_args(args...));
  } else {
    log_emit_vformat(thread, listeners, level, target, format, fmt::make_format_args(args...));
  }
}

// Whether the thread's hook or the process output wants events of this level
// and target; a call site may ask before doing expensive work.
bool log_wanted(LogLevel level, std::string_view target) noexcept;

class LogCaptureLayer;

struct LogHook {
  // Whether on_event wants an event; asked before the message is formatted.
  // Empty means every event.
  std::function<bool(LogLevel, std::string_view target)> wants;
  std::function<void(LogLevel, std::string_view target, std::string_view message)> on_event;
  // A capture fed without a hop through on_event: the events its filter
  // accepts are formatted into the records it keeps. on_event, when set,
  // still sees the events its own `wants` accepts.
  std::shared_ptr<const LogCaptureLayer> capture;
  // Whether `wants` answers by level and target alone (and the process
  // output's settings), so that a call site may remember its answer.
  bool steady_wants = false;
  // The lowest level this hook can ever want (lowers the process floor).
  LogLevel floor = LogLevel::Trace;
};

// Installs (or, with an empty hook, removes) the calling thread's hook. A
// hook is removed by itself when its thread ends.
void set_thread_log_hook(LogHook hook);

// Per-target levels for the standard-error output, read from text such as
// "info,zelkor_core::scheduler=debug,spill=off": a bare level sets the
// default, "target=level" applies to every target beginning with `target`
// (the longest such prefix wins). Without a default, other targets are off.
struct LogDirectives {
  struct Directive {
    std::string target;
    std::optional<LogLevel> level;  // nothing: off
  };
  std::optional<LogLevel> default_level;
  std::vector<Directive> targets;
  std::vector<std::string> invalid;  // items that could not be read (ignored)

  // The level in force for a target; nothing when the target is off.
  std::optional<LogLevel> level_for(std::string_view target) const noexcept;
  bool wants(LogLevel level, std::string_view target) const noexcept;
  // The lowest level any target can have; nothing when all are off.
  std::optional<LogLevel> lowest() const noexcept;
};

LogDirectives parse_log_directives(std::string_view text);

struct StderrLogSettings {
  LogDirectives directives;
  bool color = false;
};

// What the formatted outputs on standard error are set from, the process's
// and each role thread's, read as each is installed.
struct LogOutputEnv {
  // ZELKOR_LOG's text; nothing when it is unset or not UTF-8.
  std::optional<std::string> filter;
  // On unless NO_COLOR holds a non-empty UTF-8 text.
  bool color = true;

  static LogOutputEnv from_env();
};

// Nothing when ZELKOR_LOG is unset or not UTF-8.
std::optional<StderrLogSettings> stderr_log_settings_from_env();

// One formatted output line (with its newline) for a wall-clock time in ns.
std::string format_log_line(std::uint64_t wall_ns, LogLevel level, std::string_view target,
                            std::string_view message, bool color);

// Installs (replacing any earlier one) or removes the standard-error output.
void install_stderr_log(StderrLogSettings settings);
void remove_stderr_log();

// Installs the output when ZELKOR_LOG is set (warning once on standard error
// about directives it cannot read); returns whether it did.
bool install_stderr_log_from_env();

}  // namespace zelkor::core

#define ZLOG(level, target, ...)                                                                        \
  do {                                                                                                  \
    if (::zelkor::core::log_level_maybe_enabled(level)) {                                               \
      static ::zelkor::core::LogSite zlog_site_;                                                        \
      ::zelkor::core::LogThread& zlog_thread_ = ::zelkor::core::log_thread();                           \
      if (const unsigned zlog_to_ = ::zelkor::core::log_listeners(                                     \
              zlog_thread_, ::zelkor::core::log_site_for(target, zlog_site_), level, target);           \
          zlog_to_ != 0) {                                                                              \
        ::zelkor::core::log_emit_formatted(zlog_thread_, zlog_to_, level, target, __VA_ARGS__);         \
      }                                                                                                 \
    }                                                                                                   \
  } while (0)

#define ZLOG_TRACE(target, ...) ZLOG(::zelkor::core::LogLevel::Trace, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zelkor::core::LogLevel::Debug, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zelkor::core::LogLevel::Info, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zelkor::core::LogLevel::Warn, target, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG(::zelkor::core::LogLevel::Error, target, __VA_ARGS__)
