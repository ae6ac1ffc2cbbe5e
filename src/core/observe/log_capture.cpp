/*
 * Filters log events on the thread that logs them, builds a LogEntry from each accepted one and
 * offers it to a bounded queue. The two ends made together carry the same source, so records and
 * the receiver's own warning name the same role. Entry texts are written into strings recycled by
 * the log buffer on the same thread.
 */
#include "core/observe/log_capture.hpp"

#include <array>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/observe/log_hooks.hpp"

namespace zelkor::core {

LogLevel capture_level_from_text(std::optional<std::string_view> text) noexcept {
  if (!text) return LogLevel::Info;
  return parse_log_level(*text).value_or(LogLevel::Info);
}

LogLevel capture_level() noexcept {
  // Computed once, on the first call; later changes to the environment have no effect.
  static const LogLevel level = [] {
    auto text = env_text("ZELKOR_LOG_CAPTURE_LEVEL");
    return text ? capture_level_from_text(*text) : LogLevel::Info;
  }();
  return level;
}

bool capture_wants(LogLevel level, std::string_view target, LogLevel capture_level) noexcept {
  if (level < capture_level) return false;
  static constexpr std::array<std::string_view, 8> kTopics = {
      "dev", "spill", "memory", "client", "transfers", "execution", "lifecycle", "scheduling"};
  // Matches by prefix, while topics must match whole: "zelkor_core::logs" and "memory" pass,
  // "memory::pool" does not.
  if (target.starts_with("zelkor")) return true;
  for (std::string_view topic : kTopics) {
    if (target == topic) return true;
  }
  return false;
}

std::string dropped_log_records_text(std::uint64_t count) {
  return fmt::format("log capture queue full: {} log records dropped", count);
}

void LogEntryReceiver::drain_into(std::vector<LogEntry>& out) {
  queue_.drain_into(out);
  // Must follow the queue's drain, which replaces what `out` held; the warning goes straight into
  // `out`, so a full queue cannot refuse it.
  if (const std::uint64_t dropped = queue_.take_dropped(); dropped > 0) {
    out.push_back(LogEntry{wall_clock_now_ns(), LogLevel::Warn, "zelkor_core::logs", dropped_log_records_text(dropped),
                           source_});
  }
}

namespace {

// Longest text a string holds without allocating, for example 15 characters in libstdc++.
const std::size_t kInlineText = std::string().capacity();

}  // namespace

std::pair<LogCaptureLayer, LogEntryReceiver> LogCaptureLayer::make(LogSource source) {
  auto [sender, receiver] = make_bounded_queue<LogEntry>(kLogCaptureQueueCapacity);
  return {LogCaptureLayer(std::move(sender), source), LogEntryReceiver(std::move(receiver), source)};
}

void LogCaptureLayer::on_event(LogLevel level, std::string_view target, std::string_view message) const {
  if (capture_wants(level, target)) capture(log_thread(), level, target, message);
}

void LogCaptureLayer::capture(LogThread& thread, LogLevel level, std::string_view target,
                              std::string_view message) const {
  std::string text = take_spare_log_text(spare_log_texts(thread).messages);
  // Assigning keeps the spare's room, so only a message longer than that allocates.
  text.assign(message);
  capture(thread, level, target, std::move(text));
}

void LogCaptureLayer::capture(LogThread& thread, LogLevel level, std::string_view target,
                              std::string&& message) const {
  // A target too long to sit inside the string reuses the room of one the
  // buffer took in, when it keeps any.
  std::string target_text;
  if (target.size() > kInlineText) target_text = take_spare_log_text(spare_log_texts(thread).targets);
  target_text.assign(target);
  // Stamped at capture, so time spent waiting in the queue does not shift it.
  sender_.try_emplace(wall_clock_now_ns(), level, std::move(target_text), std::move(message), source_);
}

LogHook LogCaptureLayer::hook() const {
  LogHook hook;
  // The hook owns a copy, so it may outlive this layer.
  hook.capture = std::make_shared<const LogCaptureLayer>(*this);
  hook.floor = capture_level();
  return hook;
}

}  // namespace zelkor::core
