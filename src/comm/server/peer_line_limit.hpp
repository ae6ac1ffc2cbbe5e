#pragma once
// Which log lines about connections turned away are written: a port scan or
// a peer retrying in a loop must not flood the log. The first line for a
// peer host in an interval is written; the others are only counted, and the
// count goes with that host's next written line. No I/O, no clock: the
// caller passes the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

namespace zelkor::comm::server {

class PeerLineLimit {
 public:
  // At most `max_hosts` hosts are remembered; past that, hosts whose last
  // line is older than the interval are forgotten first, and a host that
  // finds no room is written about every time.
  explicit PeerLineLimit(std::chrono::nanoseconds interval, std::size_t max_hosts = 4096);

  // Whether to write a line about `host` at `now_ns`: the number of lines
  // about it held back since its last written one, or nothing when this
  // one is held back too.
  std::optional<std::uint64_t> admit(const std::string& host, std::uint64_t now_ns);

 private:
  struct Seen {
    std::uint64_t written_ns = 0;
    std::uint64_t held = 0;
  };
  void forget_stale(std::uint64_t now_ns);

  const std::uint64_t interval_ns_;
  const std::size_t max_hosts_;
  boost::unordered_flat_map<std::string, Seen> hosts_;
};

}  // namespace zelkor::comm::server
