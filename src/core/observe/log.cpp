#include "core/observe/log.hpp"
#include "core/observe/log_hooks.hpp"
#include "core/observe/log_message.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"

namespace zelkor::core {

// Nothing listens until a hook is installed or the stderr output is set up.
std::atomic<std::uint8_t> g_log_floor{static_cast<std::uint8_t>(LogLevel::Error) + 1};

namespace {

constexpr std::uint8_t kNoFloor = static_cast<std::uint8_t>(LogLevel::Error) + 1;

struct StderrOutput {
  StderrLogSettings settings;
  std::uint8_t floor = kNoFloor;
};

std::mutex g_floor_mutex;
// Floors of the installed hooks (a multiset kept as a count per level).
std::uint32_t g_hook_floors[5] = {0, 0, 0, 0, 0};
std::uint8_t g_stderr_floor = kNoFloor;  // guarded by g_floor_mutex

// The installed output, read lock-free by every logging thread. Replaced
// outputs are kept alive (a rare event) so that a reader never sees freed memory.
std::atomic<const StderrOutput*> g_stderr{nullptr};
std::vector<std::unique_ptr<StderrOutput>>* g_kept_outputs = new std::vector<std::unique_ptr<StderrOutput>>;

void recompute_floor_locked() {
  std::uint8_t floor = g_stderr_floor;
  for (std::uint8_t l = 0; l < 5 && l < floor; ++l) {
    if (g_hook_floors[l] > 0) {
      floor = l;
      break;
    }
  }
  g_log_floor.store(floor, std::memory_order_relaxed);
}

// The thread's hook; its destructor withdraws the hook's floor when the thread ends.
struct HookSlot {
  std::shared_ptr<const LogHook> hook;

  void set(std::shared_ptr<const LogHook> next) {
    if (next && !next->on_event) next = nullptr;
    std::lock_guard lock(g_floor_mutex);
    if (hook) --g_hook_floors[static_cast<std::uint8_t>(hook->floor)];
    hook = std::move(next);
    if (hook) ++g_hook_floors[static_cast<std::uint8_t>(hook->floor)];
    recompute_floor_locked();
  }
  ~HookSlot() {
    if (hook) set(nullptr);
  }
};

thread_local HookSlot t_slot;

bool hook_wants(LogLevel level, std::string_view target) {
  const LogHook* hook = t_slot.hook.get();
  return hook != nullptr && (!hook->wants || hook->wants(level, target));
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_spaces(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive level: a log level or "off".
bool parse_directive_level(std::string_view text, std::optional<LogLevel>& out) {
  if (text.size() == 3 && ascii_lower(text[0]) == 'o' && ascii_lower(text[1]) == 'f' &&
      ascii_lower(text[2]) == 'f') {
    out = std::nullopt;
    return true;
  }
  auto level = parse_log_level(text);
  if (!level) return false;
  out = level;
  return true;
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

std::optional<LogLevel> parse_log_level(std::string_view text) noexcept {
  char buf[8];
  if (text.size() > sizeof buf) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) buf[i] = ascii_lower(text[i]);
  std::string_view lower(buf, text.size());
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

bool stderr_output_wants(LogLevel level, std::string_view target) noexcept {
  const StderrOutput* out = g_stderr.load(std::memory_order_acquire);
  return out != nullptr && out->settings.directives.wants(level, target);
}

bool log_wanted(LogLevel level, std::string_view target) noexcept {
  return hook_wants(level, target) || stderr_output_wants(level, target);
}

unsigned log_listeners(LogLevel level, std::string_view target) noexcept {
  return (hook_wants(level, target) ? kLogToHook : 0u) | (stderr_output_wants(level, target) ? kLogToStderr : 0u);
}

namespace {

// Appends bytes by growing the buffer once and copying them in one go.
void put(fmt::memory_buffer& out, const char* data, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

// Appends one argument of a plain field; false for a kind it leaves to fmt.
struct PlainField {
  fmt::memory_buffer& out;
  bool operator()(fmt::string_view text) const {
    put(out, text.data(), text.size());
    return true;
  }
  bool operator()(const char* text) const {
    if (text == nullptr) return false;
    put(out, text, std::strlen(text));
    return true;
  }
  template <class T>
  bool operator()(T value) const {
    // bool, char and 128-bit integers print differently or need more room.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  sizeof(T) <= 8) {
      const fmt::format_int digits(value);
      put(out, digits.data(), digits.size());
      return true;
    } else {
      return false;
    }
  }
};

// Writes `format` with its plain fields filled in; false (with `out` holding
// a part) when it has anything else: a field with an index or a spec, a
// lone brace, a missing argument or one of another kind.
bool format_plain(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) {
  const char* p = format.data();
  const char* const end = p + format.size();
  int next = 0;
  while (p != end) {
    // The text up to the next brace of either kind; a closing one is rare.
    const auto* open = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)));
    const char* text_end = open != nullptr ? open : end;
    const auto* close = static_cast<const char*>(std::memchr(p, '}', static_cast<std::size_t>(text_end - p)));
    const char* brace = close != nullptr ? close : open;
    if (brace == nullptr) {
      put(out, p, static_cast<std::size_t>(end - p));
      return true;
    }
    put(out, p, static_cast<std::size_t>(brace - p));
    if (brace + 1 == end) return false;
    const char after = brace[1];
    if (*brace == '}') {
      if (after != '}') return false;
      out.push_back('}');
    } else if (after == '{') {
      out.push_back('{');
    } else if (after == '}') {
      if (!fmt::visit_format_arg(PlainField{out}, args.get(next++))) return false;
    } else {
      return false;
    }
    p = brace + 2;
  }
  return true;
}

}  // namespace

void vformat_log_message(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) {
  const std::size_t start = out.size();
  if (format_plain(out, format, args)) return;
  out.resize(start);
  fmt::vformat_to(std::back_inserter(out), format, args);
}

namespace {

void emit_to(unsigned listeners, LogLevel level, std::string_view target, std::string_view message) {
  if ((listeners & kLogToHook) != 0) {
    // Read again: formatting may have run code that changed the thread's hook.
    if (const LogHook* hook = t_slot.hook.get(); hook != nullptr) hook->on_event(level, target, message);
  }
  if ((listeners & kLogToStderr) != 0) {
    if (const StderrOutput* out = g_stderr.load(std::memory_order_acquire); out != nullptr) {
      std::string line = format_log_line(wall_clock_now_ns(), level, target, message, out->settings.color);
      // One write per line keeps lines of concurrent threads whole.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
}

}  // namespace

void log_emit_vformat(unsigned listeners, LogLevel level, std::string_view target, fmt::string_view format,
                      fmt::format_args args) {
  fmt::memory_buffer message;
  vformat_log_message(message, format, args);
  emit_to(listeners, level, target, std::string_view(message.data(), message.size()));
}

void log_emit(LogLevel level, std::string_view target, std::string_view message) {
  emit_to(log_listeners(level, target), level, target, message);
}

void set_thread_log_hook(LogHook hook) { t_slot.set(std::make_shared<const LogHook>(std::move(hook))); }

std::shared_ptr<const LogHook> current_thread_log_hook() noexcept { return t_slot.hook; }

ScopedThreadLogHook::ScopedThreadLogHook(std::shared_ptr<const LogHook> hook) : previous_(t_slot.hook) {
  t_slot.set(std::move(hook));
}

ScopedThreadLogHook::~ScopedThreadLogHook() { t_slot.set(std::move(previous_)); }

std::optional<LogLevel> LogDirectives::level_for(std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const Directive& d : targets) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best != nullptr ? best->level : default_level;
}

bool LogDirectives::wants(LogLevel level, std::string_view target) const noexcept {
  auto in_force = level_for(target);
  return in_force.has_value() && level >= *in_force;
}

std::optional<LogLevel> LogDirectives::lowest() const noexcept {
  std::optional<LogLevel> low = default_level;
  for (const Directive& d : targets) {
    if (d.level && (!low || *d.level < *low)) low = d.level;
  }
  return low;
}

namespace {

LogDirectives parse_directives(std::string_view text, bool& default_given) {
  LogDirectives out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim_spaces(text.substr(0, comma));
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::optional<LogLevel> level;
      if (eq == std::string_view::npos) {
        if (parse_directive_level(item, level)) {
          out.default_level = level;
          default_given = true;
        } else {
          out.invalid.emplace_back(item);
        }
      } else {
        std::string_view target = trim_spaces(item.substr(0, eq));
        if (!target.empty() && parse_directive_level(trim_spaces(item.substr(eq + 1)), level)) {
          out.targets.push_back({std::string(target), level});
        } else {
          out.invalid.emplace_back(item);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

LogDirectives parse_log_directives(std::string_view text) {
  bool default_given = false;
  return parse_directives(text, default_given);
}

LogDirectives parse_log_directives_or(std::string_view text, LogLevel fallback) {
  bool default_given = false;
  LogDirectives out = parse_directives(text, default_given);
  if (!default_given) out.default_level = fallback;
  return out;
}

std::optional<StderrLogSettings> stderr_log_settings_from_env() {
  auto text = env_text("ZELKOR_LOG");
  if (!text) return std::nullopt;
  StderrLogSettings settings;
  settings.directives = parse_log_directives(*text);
  auto no_color = env_text("NO_COLOR");
  settings.color = !no_color || no_color->empty();
  return settings;
}

std::string format_log_line(std::uint64_t wall_ns, LogLevel level, std::string_view target,
                            std::string_view message, bool color) {
  std::time_t secs = static_cast<std::time_t>(wall_ns / 1'000'000'000u);
  unsigned micros = static_cast<unsigned>((wall_ns % 1'000'000'000u) / 1000u);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::string_view kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  auto idx = static_cast<std::size_t>(level);
  if (color) {
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, kColors[idx],
                       kNames[idx], target, message);
  }
  return fmt::format("{} {} {}: {}\n", stamp, kNames[idx], target, message);
}

void install_stderr_log(StderrLogSettings settings) {
  auto out = std::make_unique<StderrOutput>();
  auto low = settings.directives.lowest();
  out->floor = low ? static_cast<std::uint8_t>(*low) : kNoFloor;
  out->settings = std::move(settings);
  std::lock_guard lock(g_floor_mutex);
  g_stderr_floor = out->floor;
  g_stderr.store(out.get(), std::memory_order_release);
  g_kept_outputs->push_back(std::move(out));
  recompute_floor_locked();
}

void remove_stderr_log() {
  std::lock_guard lock(g_floor_mutex);
  g_stderr_floor = kNoFloor;
  g_stderr.store(nullptr, std::memory_order_release);
  recompute_floor_locked();
}

bool install_stderr_log_from_env() {
  auto settings = stderr_log_settings_from_env();
  if (!settings) return false;
  for (const std::string& bad : settings->directives.invalid) {
    std::string line = fmt::format("zelkor: ignoring unreadable ZELKOR_LOG directive \"{}\"\n", bad);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  install_stderr_log(std::move(*settings));
  return true;
}

}  // namespace zelkor::core
