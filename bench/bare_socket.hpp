#pragma once
// What the transfer benchmarks measure against: a pair of blocking loopback
// sockets, whole reads and writes over them, the 256 MiB float64 array they
// move, and the bare transfer of its bytes.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/base/shared_bytes.hpp"

namespace zelkor::bench {

// Two connected loopback sockets, Nagle off.
struct BarePair {
  int client = -1;
  int server = -1;
  BarePair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~BarePair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// 256 MiB of float64: a random walk (compressible) or random bits (not).
constexpr std::size_t kArrayBytes = std::size_t{256} << 20;

inline core::Bytes array_bytes(bool compressible) {
  std::vector<double> values(kArrayBytes / sizeof(double));
  std::mt19937_64 rng(42);
  if (compressible) {
    double x = 0;
    for (auto& v : values) {
      x += static_cast<double>(static_cast<int>(rng() % 3) - 1);
      v = x;
    }
  } else {
    for (auto& v : values) {
      std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    }
  }
  core::Bytes out(kArrayBytes);
  std::memcpy(out.data(), values.data(), kArrayBytes);
  return out;
}

// The bare transfer, its receiver either reusing one buffer (fresh_buffers
// false) or landing every transfer in a newly allocated one, as a real
// receiver must: that adds the cost of mapping fresh pages.
inline void bare_transfer(benchmark::State& state, bool fresh_buffers) {
  const auto bytes = array_bytes(false);
  BarePair pair;
  std::thread sink([&] {
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kArrayBytes);
    std::uint8_t ack = 1;
    for (;;) {
      if (fresh_buffers) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kArrayBytes);
      if (!read_all(pair.server, buf.get(), kArrayBytes) || !write_all(pair.server, &ack, 1)) break;
    }
  });
  for (auto _ : state) {
    std::uint8_t ack = 0;
    write_all(pair.client, bytes.data(), bytes.size());
    read_all(pair.client, &ack, 1);
  }
  ::shutdown(pair.client, SHUT_WR);
  sink.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArrayBytes));
}

}  // namespace zelkor::bench
