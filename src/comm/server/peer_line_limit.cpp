/*
 * Limits lines per host by keeping the time of the last written one and a count of those held
 * since.
 */
#include "comm/server/peer_line_limit.hpp"

#include <algorithm>

namespace zelkor::comm::server {

// A negative interval becomes 0, which holds nothing back.
PeerLineLimit::PeerLineLimit(std::chrono::nanoseconds interval, std::size_t max_hosts)
    : interval_ns_(static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0))), max_hosts_(max_hosts) {}

void PeerLineLimit::forget_stale(std::uint64_t now_ns) {
  boost::unordered::erase_if(hosts_, [&](const auto& entry) { return now_ns - entry.second.written_ns >= interval_ns_; });
}

std::optional<std::uint64_t> PeerLineLimit::admit(const std::string& host, std::uint64_t now_ns) {
  auto it = hosts_.find(host);
  if (it != hosts_.end()) {
    Seen& seen = it->second;
    // With interval 10 and a line written at 100, calls at 105 and 109 are held and one at 110
    // returns 2.
    if (now_ns - seen.written_ns < interval_ns_) {
      ++seen.held;
      return std::nullopt;
    }
    const std::uint64_t held = seen.held;
    seen = Seen{now_ns, 0};
    return held;
  }
  if (hosts_.size() >= max_hosts_) forget_stale(now_ns);
  if (hosts_.size() < max_hosts_) hosts_.emplace(host, Seen{now_ns, 0});
  return 0;
}

}  // namespace zelkor::comm::server
