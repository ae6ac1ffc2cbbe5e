#include "core/observe/log_buffer.hpp"

#include <algorithm>

#include "core/base/env.hpp"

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
thread_local std::vector<std::string> t_spare_texts;

void keep_spare(std::string&& text) {
  // A text within the string itself (or moved from) holds no memory to reuse.
  if (text.capacity() <= std::string().capacity()) return;
  if (text.capacity() > kLongestSpare || t_spare_texts.size() >= kSpareTexts) return;
  text.clear();
  t_spare_texts.push_back(std::move(text));
}

}  // namespace

std::string spare_log_text() noexcept {
  if (t_spare_texts.empty()) return {};
  std::string out = std::move(t_spare_texts.back());
  t_spare_texts.pop_back();
  return out;
}

LogBuffer::LogBuffer() : LogBuffer([] {
  auto text = env_text("ZELKOR_LOG_BUFFER_CAPACITY");
  return text ? log_buffer_capacity_from_text(*text) : kDefaultLogBufferCapacity;
}()) {}

void LogBuffer::push(LogEntry entry) {
  if (entry.level == LogLevel::Error) ++error_log_count_;
  ring_.push_exchange(entry);
  ++total_added_;
  // The record the full ring let go of.
  keep_spare(std::move(entry.message));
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
