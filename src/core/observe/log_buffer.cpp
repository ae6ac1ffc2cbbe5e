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

LogBuffer::LogBuffer() : LogBuffer([] {
  auto text = env_text("ZELKOR_LOG_BUFFER_CAPACITY");
  return text ? log_buffer_capacity_from_text(*text) : kDefaultLogBufferCapacity;
}()) {}

void LogBuffer::push(LogEntry entry) {
  if (entry.level == LogLevel::Error) ++error_log_count_;
  ring_.push(std::move(entry));
  ++total_added_;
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
