#pragma once
// The keys a client released whose release the scheduler has not applied
// yet. The scheduler answers each release with the number of released keys
// it has applied in all (ReleasesApplied), behind every notice it sent
// before. A notice for a key whose release that count does not cover yet was
// sent for the run the client let go of: a later submission of the same key
// must not take its value or error.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/types.hpp"

namespace zelkor::client {

class UnappliedReleases {
 public:
  // Records the key's release and sends it with `send` under one lock, so
  // that the order of the count is the order of the connection.
  void release(const core::TaskKey& key, const std::function<void()>& send);
  // The scheduler has applied `count` released keys in all.
  void applied(std::uint64_t count);
  // True while the key's latest release is not applied.
  bool pending(const core::TaskKey& key) const;
  // Drops from `items` (in place) those whose key's release is pending.
  template <class T, class KeyOf>
  void drop_pending(std::vector<T>& items, KeyOf key_of) const {
    std::lock_guard lock(mutex_);
    if (latest_.empty()) return;
    std::erase_if(items, [&](const T& item) { return latest_.contains(key_of(item)); });
  }

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::uint64_t released_ = 0;
  std::uint64_t applied_ = 0;
  core::TextMap<std::uint64_t> latest_;                 // key -> the count its latest release ends at
  std::deque<std::pair<std::uint64_t, core::TaskKey>> order_;  // in release order
};

}  // namespace zelkor::client
