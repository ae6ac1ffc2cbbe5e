#include "core/observe/log.hpp"
#include "core/observe/log_capture.hpp"
#include "core/observe/log_hooks.hpp"
#include "core/observe/log_message.hpp"

#include <unistd.h>

#include <charconv>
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

// What a call site remembers, as one word: the thread's hook (a number
// given at each install), the process output (a number given at each change),
// the level and the listener bits. Zero is never a valid memory.
constexpr unsigned kSiteBits = 3;
constexpr unsigned kSiteLevelShift = kSiteBits;
constexpr unsigned kSiteOutputShift = kSiteLevelShift + 3;
constexpr unsigned kSiteOutputBits = 21;
constexpr unsigned kSiteHookShift = kSiteOutputShift + kSiteOutputBits;
constexpr std::uint64_t kSiteListenerMask = (1u << kSiteBits) - 1;

std::uint64_t g_next_hook_number = 0;  // guarded by g_floor_mutex
// Bumped after each change of g_stderr: a site that reads the new number
// sees the new output.
std::atomic<std::uint64_t> g_stderr_number{0};

struct FormatPlans;

// The thread's hook; its destructor withdraws the hook's floor when the thread ends.
struct HookSlot {
  std::shared_ptr<const LogHook> hook;
  // The hook's part of a call site's memory; zero when its answers may not
  // be remembered.
  std::uint64_t site_key = 0;

  void set(std::shared_ptr<const LogHook> next) {
    if (next && !next->on_event && !next->capture) next = nullptr;
    std::lock_guard lock(g_floor_mutex);
    if (hook) --g_hook_floors[static_cast<std::uint8_t>(hook->floor)];
    hook = std::move(next);
    if (hook) ++g_hook_floors[static_cast<std::uint8_t>(hook->floor)];
    // Every install has its own number, so that a site does not take one
    // hook's answers for another's, even at the same address.
    const bool steady = !hook || !hook->on_event || !hook->wants || hook->steady_wants;
    site_key = steady ? ++g_next_hook_number << kSiteHookShift : 0;
    recompute_floor_locked();
  }
  ~HookSlot() {
    if (hook) set(nullptr);
  }
};

}  // namespace

struct LogThread {
  HookSlot slot;
  SpareLogTexts spares;
  // Plans of the formats this thread wrote lately (made on first use).
  std::unique_ptr<FormatPlans> plans;
  // Defined where FormatPlans is complete (the constructor destroys
  // `plans` too, should a later member's construction throw).
  LogThread();
  ~LogThread();
};

namespace {

thread_local LogThread t_log;

// Which of the hook's parts want an event, as listener bits.
unsigned hook_listeners(const LogHook* hook, LogLevel level, std::string_view target) {
  if (hook == nullptr) return 0;
  unsigned to = 0;
  if (hook->capture && capture_wants(level, target)) to |= kLogToCapture;
  if (hook->on_event && (!hook->wants || hook->wants(level, target))) to |= kLogToHook;
  return to;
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

LogThread& log_thread() noexcept { return t_log; }

SpareLogTexts& spare_log_texts(LogThread& thread) noexcept { return thread.spares; }

unsigned log_listeners(LogThread& thread, LogLevel level, std::string_view target) noexcept {
  return hook_listeners(thread.slot.hook.get(), level, target) |
         (stderr_output_wants(level, target) ? kLogToStderr : 0u);
}

unsigned log_listeners(LogThread& thread, LogSite* site, LogLevel level, std::string_view target) noexcept {
  const std::uint64_t hook_key = thread.slot.site_key;
  if (site == nullptr || hook_key == 0) return log_listeners(thread, level, target);
  const std::uint64_t key =
      hook_key |
      ((g_stderr_number.load(std::memory_order_acquire) & ((1u << kSiteOutputBits) - 1)) << kSiteOutputShift) |
      (static_cast<std::uint64_t>(level) << kSiteLevelShift);
  const std::uint64_t seen = site->seen.load(std::memory_order_relaxed);
  if ((seen & ~kSiteListenerMask) == key) return static_cast<unsigned>(seen & kSiteListenerMask);
  const unsigned to = log_listeners(thread, level, target);
  site->seen.store(key | to, std::memory_order_relaxed);
  return to;
}

unsigned log_listeners(LogLevel level, std::string_view target) noexcept {
  return log_listeners(t_log, level, target);
}

bool log_wanted(LogLevel level, std::string_view target) noexcept { return log_listeners(level, target) != 0; }

namespace {

// How a format reads when its fields are all plain ("{}"): its stretches of
// text and its fields in order. Anything else (a field with an index or a
// spec, a lone brace, or more stretches than are kept) leaves it to fmt.
struct FormatPlan {
  static constexpr int kMaxSteps = 32;
  static constexpr std::uint32_t kField = ~std::uint32_t{0};
  struct Step {
    std::uint32_t at;    // offset in the format
    std::uint32_t size;  // kField: the next argument
  };
  bool plain = false;
  int count = 0;
  int fields = 0;
  std::size_t text_size = 0;
  Step steps[kMaxSteps];

  bool add(std::uint32_t at, std::uint32_t size) {
    if (count == kMaxSteps) return false;
    steps[count++] = Step{at, size};
    if (size == kField) {
      ++fields;
    } else {
      text_size += size;
    }
    return true;
  }
};

bool read_plan(FormatPlan& plan, fmt::string_view format) {
  plan.count = 0;
  plan.fields = 0;
  plan.text_size = 0;
  plan.plain = false;
  if (format.size() >= FormatPlan::kField) return false;
  const char* const begin = format.data();
  const char* p = begin;
  const char* const end = p + format.size();
  auto at = [begin](const char* q) { return static_cast<std::uint32_t>(q - begin); };
  while (p != end) {
    // The text up to the next brace of either kind; a closing one is rare.
    const auto* open = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)));
    const char* text_end = open != nullptr ? open : end;
    const auto* close = static_cast<const char*>(std::memchr(p, '}', static_cast<std::size_t>(text_end - p)));
    const char* brace = close != nullptr ? close : open;
    if (brace == nullptr) {
      if (!plan.add(at(p), at(end) - at(p))) return false;
      break;
    }
    if (brace != p && !plan.add(at(p), at(brace) - at(p))) return false;
    if (brace + 1 == end) return false;
    const char after = brace[1];
    if (*brace == '}') {
      if (after != '}' || !plan.add(at(brace), 1)) return false;
    } else if (after == '{') {
      if (!plan.add(at(brace), 1)) return false;
    } else if (after == '}') {
      if (!plan.add(0, FormatPlan::kField)) return false;
    } else {
      return false;
    }
    p = brace + 2;
  }
  plan.plain = true;
  return true;
}

// The texts of a line's plain fields, read from its arguments.
struct FieldTexts {
  static constexpr int kMaxNumbers = 8;
  // Left unset until used: a line sets only the few it has.
  std::string_view texts[FormatPlan::kMaxSteps];
  char numbers[kMaxNumbers][24];
  int count = 0;
  int number_count = 0;
  std::size_t total = 0;
};

// Reads one argument of a plain field; false for a kind it leaves to fmt.
struct FieldText {
  FieldTexts& out;
  bool add(const char* data, std::size_t size) const {
    out.texts[out.count++] = std::string_view(data, size);
    out.total += size;
    return true;
  }
  bool operator()(fmt::string_view text) const { return add(text.data(), text.size()); }
  bool operator()(const char* text) const { return text != nullptr && add(text, std::strlen(text)); }
  template <class T>
  bool operator()(T value) const {
    // bool, char and 128-bit integers print differently or need more room.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  sizeof(T) <= 8) {
      if (out.number_count == FieldTexts::kMaxNumbers) return false;
      char* digits = out.numbers[out.number_count++];
      const auto written = std::to_chars(digits, digits + sizeof out.numbers[0], value);
      return add(digits, static_cast<std::size_t>(written.ptr - digits));
    } else {
      return false;
    }
  }
};

// Copies a stretch; those of a line are mostly a few words or a key, which
// take two overlapping moves of a fixed size instead of a call.
template <std::size_t N>
inline void copy_overlapping(char* to, const char* from, std::size_t n) {
  char head[N], tail[N];
  std::memcpy(head, from, N);
  std::memcpy(tail, from + n - N, N);
  std::memcpy(to, head, N);
  std::memcpy(to + n - N, tail, N);
}

inline void copy_stretch(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    copy_overlapping<16>(to, from, n);
  } else if (n >= 8) {
    copy_overlapping<8>(to, from, n);
  } else if (n >= 4) {
    copy_overlapping<4>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

void write_steps(char* to, const FormatPlan& plan, const char* format, const FieldTexts& fields) {
  int field = 0;
  for (int i = 0; i < plan.count; ++i) {
    const FormatPlan::Step step = plan.steps[i];
    if (step.size == FormatPlan::kField) {
      const std::string_view text = fields.texts[field++];
      copy_stretch(to, text.data(), text.size());
      to += text.size();
    } else {
      copy_stretch(to, format + step.at, step.size);
      to += step.size;
    }
  }
}

void grow_and_write(fmt::memory_buffer& out, std::size_t size, const FormatPlan& plan, const char* format,
                    const FieldTexts& fields) {
  const std::size_t at = out.size();
  out.resize(at + size);
  write_steps(out.data() + at, plan, format, fields);
}

void grow_and_write(std::string& out, std::size_t size, const FormatPlan& plan, const char* format,
                    const FieldTexts& fields) {
  const std::size_t at = out.size();
  // The size written is returned as it is known here: this library's version
  // may pass the grown capacity instead of the size asked for.
  out.resize_and_overwrite(at + size, [&](char* data, std::size_t) {
    write_steps(data + at, plan, format, fields);
    return at + size;
  });
}

// An argument read at the call site, as a field's text.
bool read_field(FieldTexts& out, const LogArg& arg) {
  const FieldText add{out};
  switch (arg.kind) {
    case LogArg::Text: return add.add(arg.text.data(), arg.text.size());
    case LogArg::Unsigned: return add(arg.number);
    case LogArg::Signed: return add(static_cast<std::int64_t>(arg.number));
  }
  return false;
}

// Writes a plain format with its arguments, growing `out` once; false (with
// nothing written) when an argument is of a kind it leaves to fmt, or missing.
// `read(i, fields)` adds the i-th argument's text to the fields.
template <class Out, class Read>
bool write_plain(Out& out, const FormatPlan& plan, fmt::string_view format, Read read) {
  FieldTexts fields;
  for (int i = 0; i < plan.fields; ++i) {
    if (!read(i, fields)) return false;
  }
  grow_and_write(out, plan.text_size + fields.total, plan, format.data(), fields);
  return true;
}

// `given`, when not null, holds the `count` arguments as the call site read
// them; fmt's packed `args` then serve only a format that is not plain.
template <class Out>
void format_message(Out& out, const FormatPlan& plan, fmt::string_view format, fmt::format_args args,
                    const LogArg* given = nullptr, std::size_t count = 0) {
  if (plan.plain) {
    if (given != nullptr) {
      if (static_cast<std::size_t>(plan.fields) <= count &&
          write_plain(out, plan, format, [given](int i, FieldTexts& f) { return read_field(f, given[i]); })) {
        return;
      }
    } else if (write_plain(out, plan, format, [args](int i, FieldTexts& f) {
                 return fmt::visit_format_arg(FieldText{f}, args.get(i));
               })) {
      return;
    }
  }
  fmt::vformat_to(std::back_inserter(out), format, args);
}

template <class Out>
void format_message(Out& out, fmt::string_view format, fmt::format_args args) {
  FormatPlan plan;
  read_plan(plan, format);
  format_message(out, plan, format, args);
}

}  // namespace

void vformat_log_message(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) {
  format_message(out, format, args);
}

void vformat_log_message(std::string& out, fmt::string_view format, fmt::format_args args) {
  format_message(out, format, args);
}

namespace {

// The plans of the formats a thread wrote lately, by the format's address: a
// call site passes the same text each time, which is then read only once.
// A different text met at a known address (a format made at run time) is
// told apart by comparing the texts.
struct FormatPlans {
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    const char* address = nullptr;
    std::string text;
    FormatPlan plan;
  };
  Slot slots[kSlots];

  const FormatPlan& find(fmt::string_view format) {
    const auto address = reinterpret_cast<std::uintptr_t>(format.data());
    Slot& slot = slots[((address >> 4) ^ (address >> 10)) % kSlots];
    if (slot.address != format.data() || slot.text.size() != format.size() ||
        std::memcmp(slot.text.data(), format.data(), format.size()) != 0) {
      slot.address = format.data();
      slot.text.assign(format.data(), format.size());
      read_plan(slot.plan, format);
    }
    return slot.plan;
  }
};

const FormatPlan& plan_of(LogThread& thread, fmt::string_view format) {
  if (!thread.plans) thread.plans = std::make_unique<FormatPlans>();
  return thread.plans->find(format);
}

}  // namespace

LogThread::LogThread() = default;
LogThread::~LogThread() = default;

namespace {

void emit_to(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
             std::string_view message) {
  if ((listeners & (kLogToHook | kLogToCapture)) != 0) {
    // Read again: formatting may have run code that changed the thread's hook.
    if (const LogHook* hook = thread.slot.hook.get(); hook != nullptr) {
      if ((listeners & kLogToCapture) != 0 && hook->capture) hook->capture->capture(thread, level, target, message);
      if ((listeners & kLogToHook) != 0 && hook->on_event) hook->on_event(level, target, message);
    }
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

namespace {

constexpr std::size_t kLogTextRoom = 256;

void emit_formatted(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                    fmt::string_view format, fmt::format_args args, const LogArg* given, std::size_t count) {
  if ((listeners & kLogToCapture) != 0) {
    // A burst of lines within one step (a large graph placed at once) fills
    // the capture's queue; a line it would drop is not written for it.
    if (const LogHook* hook = thread.slot.hook.get(); hook == nullptr || !hook->capture || hook->capture->refuses()) {
      listeners &= ~kLogToCapture;
      if (listeners == 0) return;
    }
  }
  if ((listeners & kLogToCapture) != 0) {
    // Written straight into the text the capture keeps, in the room of one
    // the thread's buffer took in before when there is one.
    std::string text = take_spare_log_text(thread.spares.messages);
    // Room for the usual line from the start, so that a text passed from
    // line to line is not grown again for a longer one.
    if (text.capacity() < kLogTextRoom) text.reserve(kLogTextRoom);
    format_message(text, plan_of(thread, format), format, args, given, count);
    emit_to(thread, listeners & ~kLogToCapture, level, target, text);
    if (const LogHook* hook = thread.slot.hook.get(); hook != nullptr && hook->capture) {
      hook->capture->capture(thread, level, target, std::move(text));
    }
    return;
  }
  fmt::memory_buffer message;
  format_message(message, plan_of(thread, format), format, args, given, count);
  emit_to(thread, listeners, level, target, std::string_view(message.data(), message.size()));
}

}  // namespace

void log_emit_vformat(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                      fmt::string_view format, fmt::format_args args) {
  emit_formatted(thread, listeners, level, target, format, args, nullptr, 0);
}

void log_emit_fields(LogThread& thread, unsigned listeners, LogLevel level, std::string_view target,
                     fmt::string_view format, const LogArg* fields, std::size_t count, fmt::format_args args) {
  emit_formatted(thread, listeners, level, target, format, args, fields, count);
}

void log_emit_vformat(unsigned listeners, LogLevel level, std::string_view target, fmt::string_view format,
                      fmt::format_args args) {
  log_emit_vformat(t_log, listeners, level, target, format, args);
}

void log_emit(LogLevel level, std::string_view target, std::string_view message) {
  LogThread& thread = t_log;
  emit_to(thread, log_listeners(thread, level, target), level, target, message);
}

void set_thread_log_hook(LogHook hook) { t_log.slot.set(std::make_shared<const LogHook>(std::move(hook))); }

std::shared_ptr<const LogHook> current_thread_log_hook() noexcept { return t_log.slot.hook; }

ScopedThreadLogHook::ScopedThreadLogHook(std::shared_ptr<const LogHook> hook) : previous_(t_log.slot.hook) {
  t_log.slot.set(std::move(hook));
}

ScopedThreadLogHook::~ScopedThreadLogHook() { t_log.slot.set(std::move(previous_)); }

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

LogOutputEnv LogOutputEnv::from_env() {
  const std::optional<std::string> no_color = env_text("NO_COLOR");
  return LogOutputEnv{.filter = env_text("ZELKOR_LOG"), .color = !no_color || no_color->empty()};
}

std::optional<StderrLogSettings> stderr_log_settings_from_env() {
  const LogOutputEnv env = LogOutputEnv::from_env();
  if (!env.filter) return std::nullopt;
  StderrLogSettings settings;
  settings.directives = parse_log_directives(*env.filter);
  settings.color = env.color;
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
  g_stderr_number.fetch_add(1, std::memory_order_release);
  g_kept_outputs->push_back(std::move(out));
  recompute_floor_locked();
}

void remove_stderr_log() {
  std::lock_guard lock(g_floor_mutex);
  g_stderr_floor = kNoFloor;
  g_stderr.store(nullptr, std::memory_order_release);
  g_stderr_number.fetch_add(1, std::memory_order_release);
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
