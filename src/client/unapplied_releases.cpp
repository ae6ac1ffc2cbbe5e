/*
 * Numbers each release and forgets it once the scheduler's total reaches that number; order_
 * yields what to forget, latest_ answers lookups.
 */
#include "client/unapplied_releases.hpp"

namespace zelkor::client {

void UnappliedReleases::release(const core::TaskKey& key, const std::function<void()>& send) {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = ++released_;
  latest_.insert_or_assign(key, at);
  order_.emplace_back(at, key);
  // Runs with mutex_ held, so `send` must not call back into this table.
  send();
}

void UnappliedReleases::applied(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  applied_locked(count);
}

void UnappliedReleases::applied_locked(std::uint64_t count) {
  if (count <= applied_) return;
  applied_ = count;
  // Key released as 1 and 3: a count of 2 pops entry 1, but latest_ holds 3.
  while (!order_.empty() && order_.front().first <= count) {
    auto& [at, key] = order_.front();
    // A later release of the same key keeps it pending.
    if (auto it = latest_.find(key); it != latest_.end() && it->second == at) latest_.erase(it);
    order_.pop_front();
  }
}

bool UnappliedReleases::pending(const core::TaskKey& key) const {
  std::lock_guard lock(mutex_);
  return pending_locked(key);
}

}  // namespace zelkor::client
