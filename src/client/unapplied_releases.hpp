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
  // The table while its lock is held (see hold()).
  class Held {
   public:
    bool pending(const core::TaskKey& key) const { return table_.pending_locked(key); }
    template <class T, class KeyOf>
    void drop_pending(std::vector<T>& items, KeyOf key_of) const {
      table_.drop_pending_locked(items, key_of);
    }
    void applied(std::uint64_t count) const { table_.applied_locked(count); }

   private:
    friend class UnappliedReleases;
    explicit Held(UnappliedReleases& table) : table_(table) {}
    UnappliedReleases& table_;
  };

  // Records the key's release and sends it with `send` under one lock, so
  // that the order of the count is the order of the connection.
  void release(const core::TaskKey& key, const std::function<void()>& send);
  // Runs `f` with the table held. A release made meanwhile waits, so what
  // `f` checks and files for a key is filed before the key's release (and
  // goes with the future let go of) or is seen as pending.
  template <class F>
  void hold(F&& f) {
    std::lock_guard lock(mutex_);
    f(Held(*this));
  }
  // The scheduler has applied `count` released keys in all.
  void applied(std::uint64_t count);
  // True while the key's latest release is not applied.
  bool pending(const core::TaskKey& key) const;
  // Drops from `items` (in place) those whose key's release is pending.
  template <class T, class KeyOf>
  void drop_pending(std::vector<T>& items, KeyOf key_of) const {
    std::lock_guard lock(mutex_);
    drop_pending_locked(items, key_of);
  }

 private:
  void applied_locked(std::uint64_t count);
  bool pending_locked(const core::TaskKey& key) const { return !latest_.empty() && latest_.contains(key); }
  template <class T, class KeyOf>
  void drop_pending_locked(std::vector<T>& items, KeyOf key_of) const {
    if (latest_.empty()) return;
    std::erase_if(items, [&](const T& item) { return latest_.contains(key_of(item)); });
  }

  mutable std::mutex mutex_;  // guards every member below
  std::uint64_t released_ = 0;
  std::uint64_t applied_ = 0;
  core::TextMap<std::uint64_t> latest_;                 // key -> the count its latest release ends at
  std::deque<std::pair<std::uint64_t, core::TaskKey>> order_;  // in release order
};

}  // namespace zelkor::client
