#include "core/observe/log_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "core/base/env.hpp"
#include "core/observe/log_hooks.hpp"

namespace zelkor::core {

std::uint64_t log_buffer_capacity_from_text(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultLogBufferCapacity;
  auto value = parse_u64_decimal(*text);
  return value && *value != 0 ? *value : kDefaultLogBufferCapacity;
}

bool LogFilter::matches(LogLevel level, std::uint64_t timestamp_ns, std::string_view target,
                        std::string_view message, const LogSource& from) const noexcept {
  if (min_level && level < *min_level) return false;
  if (since_ns && timestamp_ns <= *since_ns) return false;
  if (target_contains && target.find(*target_contains) == std::string_view::npos) return false;
  if (message_contains && message.find(*message_contains) == std::string_view::npos) return false;
  if (source && !(from == *source)) return false;
  return true;
}

namespace {

// Records' texts are kept in blocks of this size (a longer text has one of
// its own).
constexpr std::size_t kTextBlock = 64 * 1024;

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

LogTextBlocks::Place LogTextBlocks::add(std::string_view a, std::string_view b) {
  const std::size_t size = a.size() + b.size();
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
    Block block;
    if (spare_.data && spare_.size >= size) {
      block = std::move(spare_);
      block.used = 0;
    } else {
      block.size = std::max(size, kTextBlock);
      block.data = std::make_unique_for_overwrite<char[]>(block.size);
    }
    blocks_.push_back(std::move(block));
  }
  Block& back = blocks_.back();
  char* to = back.data.get() + back.used;
  if (!a.empty()) std::memcpy(to, a.data(), a.size());
  if (!b.empty()) std::memcpy(to + a.size(), b.data(), b.size());
  const Place place{first_ + blocks_.size() - 1, back.used};
  back.used += size;
  return place;
}

void LogTextBlocks::release_before(std::uint64_t block) noexcept {
  while (first_ < block && !blocks_.empty()) {
    // A block of the usual size is kept for the next one; a larger one goes.
    if (blocks_.front().size == kTextBlock) spare_ = std::move(blocks_.front());
    blocks_.pop_front();
    ++first_;
  }
}

std::string spare_log_text() noexcept { return take_spare_log_text(spare_log_texts(log_thread()).messages); }

std::string spare_log_target() noexcept { return take_spare_log_text(spare_log_texts(log_thread()).targets); }

LogBuffer::LogBuffer() : LogBuffer([] {
  auto text = env_text("ZELKOR_LOG_BUFFER_CAPACITY");
  return text ? log_buffer_capacity_from_text(*text) : kDefaultLogBufferCapacity;
}()) {}

void LogBuffer::push(LogEntry&& entry, SpareLogTexts& spares) {
  if (entry.level == LogLevel::Error) ++error_log_count_;
  Slot slot;
  slot.timestamp_ns = entry.timestamp_ns;
  slot.text = texts_.add(entry.target, entry.message);
  slot.target_size = entry.target.size();
  slot.message_size = entry.message.size();
  slot.level = entry.level;
  slot.source = std::move(entry.source);
  ring_.push(std::move(slot));
  // The blocks only the records let go of used.
  texts_.release_before(ring_.newest(ring_.size() - 1).text.block);
  // The entry's texts are copied: their rooms serve the next captures.
  keep_spare(spares.messages, std::move(entry.message));
  keep_spare(spares.targets, std::move(entry.target));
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
  ring_.visit_newest_first([&](const Slot& slot) {
    const std::string_view target = target_of(slot), message = message_of(slot);
    if (filter.matches(slot.level, slot.timestamp_ns, target, message, slot.source)) {
      out.push_back(LogEntry{slot.timestamp_ns, slot.level, std::string(target), std::string(message), slot.source});
    }
    return out.size() < filter.limit;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace zelkor::core
