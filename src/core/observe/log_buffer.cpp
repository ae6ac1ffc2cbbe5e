#include "core/observe/log_buffer.hpp"

#include <algorithm>

#include "core/base/env.hpp"
#include "core/observe/log_hooks.hpp"

namespace zelkor::core {

std::uint64_t log_buffer_capacity_from_text(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultLogBufferCapacity;
  auto value = parse_u64_decimal(*text);
  return value && *value != 0 ? *value : kDefaultLogBufferCapacity;
}

bool LogFilter::matches(const LogEntry& entry) const noexcept {
  if (min_level && entry.level < *min_level) return false;
  if (since_ns && entry.timestamp_ns <= *since_ns) return false;
  if (target_contains && entry.target.find(*target_contains) == std::string::npos) return false;
  if (message_contains && entry.message.find(*message_contains) == std::string::npos) return false;
  if (source && !(entry.source == *source)) return false;
  return true;
}

namespace {

// Enough for the records captured between two drains of a busy role; texts
// of unusual length are not kept.
constexpr std::size_t kSpareTexts = 1024;
constexpr std::size_t kLongestSpare = 1024;
void keep_spare(std::vector<std::string>& spares, std::string&& text) {
  // A text within the string itself (or moved from) holds no memory to reuse.
  if (text.capacity() <= std::string().capacity()) return;
  if (text.capacity() > kLongestSpare || spares.size() >= kSpareTexts) return;
  text.clear();
  spares.push_back(std::move(text));
}

}  // namespace

std::string spare_log_text() noexcept { return take_spare_log_text(spare_log_texts(log_thread()).messages); }

std::string spare_log_target() noexcept { return take_spare_log_text(spare_log_texts(log_thread()).targets); }

LogBuffer::LogBuffer() : LogBuffer([] {
  auto text = env_text("ZELKOR_LOG_BUFFER_CAPACITY");
  return text ? log_buffer_capacity_from_text(*text) : kDefaultLogBufferCapacity;
}()) {}

void LogBuffer::push(LogEntry&& entry, SpareLogTexts& spares) {
  if (entry.level == LogLevel::Error) ++error_log_count_;
  // The texts of the record a full ring lets go of.
  if (LogEntry* oldest = ring_.replaced_by_next_push(); oldest != nullptr) {
    keep_spare(spares.messages, std::move(oldest->message));
    keep_spare(spares.targets, std::move(oldest->target));
  }
  ring_.push(std::move(entry));
  ++total_added_;
}

void LogBuffer::push(LogEntry&& entry) { push(std::move(entry), spare_log_texts(log_thread())); }

void LogBuffer::push_all(std::vector<LogEntry>& entries) {
  SpareLogTexts& spares = spare_log_texts(log_thread());
  for (LogEntry& entry : entries) push(std::move(entry), spares);
}

std::vector<LogEntry> LogBuffer::query(const LogFilter& filter) const {
  std::vector<LogEntry> out;
  if (filter.limit == 0) return out;
  ring_.visit_newest_first([&](const LogEntry& entry) {
    if (filter.matches(entry)) out.push_back(entry);
    return out.size() < filter.limit;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace zelkor::core
