#include "core/scheduler/events.hpp"

#include <algorithm>
#include <cstdint>

namespace zelkor::core::scheduler {

std::string_view event_kind_name(const EventKind& kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "transition", "placed",      "transfer_start", "transfer_complete", "transfer_failed", "task_completed",
      "task_erred", "deps_erred",  "worker_added",   "worker_removed",    "data_freed",      "client_event"};
  return kNames[kind.index()];
}

bool involves_key(const EventKind& kind, std::string_view key) noexcept {
  auto eq = [&](const SharedText& k) { return k.view() == key; };
  auto opt_eq = [&](const std::optional<TaskKey>& k) { return k && eq(*k); };
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TransferStart> || std::is_same_v<T, ev::TransferComplete>)
          return eq(e.key) || opt_eq(e.for_task);
        else if constexpr (std::is_same_v<T, ev::DepsErred>)
          return eq(e.key) || eq(e.cause_key);
        else if constexpr (std::is_same_v<T, ev::ClientEvent>)
          return opt_eq(e.key);
        else if constexpr (std::is_same_v<T, ev::WorkerAdded> || std::is_same_v<T, ev::WorkerRemoved>)
          return false;
        else
          return eq(e.key);
      },
      kind);
}

void TaskStreamBuffer::record(TaskStreamEvent&& event, const SharedText* key_prefix) {
  const std::string_view prefix = key_prefix != nullptr ? key_prefix->view() : key_split(event.key.view());
  for (const Startstop& ss : event.startstops) {
    if (ss.action == StartstopAction::Erred) continue;
    // A start of 0 is no time at all: a worker without a clock reading.
    if (ss.start_ns == 0 || ss.stop_ns <= ss.start_ns) continue;
    std::uint64_t start = ss.start_ns;
    const std::uint64_t stop = ss.stop_ns;
    // Only the newest kMaxBuckets buckets are kept, so a phase (or a skewed
    // clock) spanning more than that is folded from the retained window only.
    std::uint64_t newest_end = stop;
    if (!activity_.empty()) newest_end = std::max(newest_end, activity_.rbegin()->first);
    const std::uint64_t window = kBucketNs * kMaxBuckets;
    if (newest_end > window) {
      const std::uint64_t window_start = (newest_end - window) / kBucketNs * kBucketNs;
      start = std::max(start, window_start);
    }
    if (start >= stop) continue;
    const std::uint64_t first = start / kBucketNs * kBucketNs;
    const std::uint64_t last = (stop - 1) / kBucketNs * kBucketNs;
    const std::uint64_t nbuckets = (last - first) / kBucketNs + 1;
    for (std::uint64_t i = 0; i < nbuckets; ++i) {
      const std::uint64_t b = first + i * kBucketNs;
      // b + kBucketNs can pass the top of u64 only in the last bucket.
      const std::uint64_t end = b > UINT64_MAX - kBucketNs ? UINT64_MAX : b + kBucketNs;
      const std::uint64_t overlap = std::min(end, stop) - std::max(b, start);
      if (overlap == 0) continue;
      const double cores = static_cast<double>(overlap) / static_cast<double>(kBucketNs);
      // Phases mostly fall in the newest bucket.
      WorkerActivityAccum& acc =
          !activity_.empty() && activity_.rbegin()->first == b ? activity_.rbegin()->second : activity_[b];
      switch (ss.action) {
        case StartstopAction::Compute: {
          // Looked up by its text: the prefix is copied only the first time.
          auto it = key_prefix != nullptr ? acc.prefixes.find(*key_prefix) : acc.prefixes.find(prefix);
          if (it == acc.prefixes.end())
            it = acc.prefixes.emplace(key_prefix != nullptr ? *key_prefix : SharedText(prefix), 0.0).first;
          it->second += cores;
          break;
        }
        case StartstopAction::Deserialize:
        case StartstopAction::Transfer: acc.transfer_cores += cores; break;
        case StartstopAction::Disk: acc.disk_cores += cores; break;
        default: break;
      }
    }
  }
  while (activity_.size() > kMaxBuckets) activity_.erase(activity_.begin());
  if (size_ < slots_.size()) {
    slots_[slot(size_)] = std::move(event);
    ++size_;
    return;
  }
  if (slots_.size() < kCapacity) {
    if (slots_.capacity() == 0) slots_.reserve(kCapacity);
    slots_.push_back(std::move(event));
    ++size_;
    return;
  }
  // The dropped event was last touched long ago: fetch the record of one
  // dropped well ahead, then what a closer one points to (its key text and
  // phases), so that reading the pointers does not wait on memory.
  __builtin_prefetch(&slots_[slot(32)]);
  const TaskStreamEvent& soon = slots_[slot(8)];
  soon.key.prefetch();
  if (!soon.startstops.empty()) __builtin_prefetch(soon.startstops.data());
  slots_[head_] = std::move(event);
  if (++head_ == slots_.size()) head_ = 0;
}

std::vector<TaskStreamEvent> TaskStreamBuffer::drain_events() {
  std::vector<TaskStreamEvent> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(std::move(slots_[slot(i)]));
  head_ = 0;
  size_ = 0;
  return out;
}

void TaskStreamBuffer::clear() {
  for (std::size_t i = 0; i < size_; ++i) slots_[slot(i)] = TaskStreamEvent{};
  head_ = 0;
  size_ = 0;
  activity_.clear();
}

std::optional<std::string> last_nonblank_line(std::string_view tb) {
  // Lines from the last: the text after the final "\n" first, then each line
  // ending in "\n", which is dropped with a "\r" just before it.
  std::size_t stop = tb.size();  // one past the line, its "\n" included
  bool ends_in_newline = false;
  while (true) {
    const std::size_t content_end = ends_in_newline ? stop - 1 : stop;
    const std::size_t nl = content_end == 0 ? std::string_view::npos : tb.rfind('\n', content_end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = tb.substr(begin, content_end - begin);
    if (ends_in_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) return std::string(line);
    if (nl == std::string_view::npos) return std::nullopt;
    stop = nl + 1;
    ends_in_newline = true;
  }
}

}  // namespace zelkor::core::scheduler
