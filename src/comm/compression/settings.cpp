#include "comm/compression/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace zelkor::comm::compression {
namespace {

template <class T>
std::optional<T> parse_integer(const char* text, bool allow_minus) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude wide, then apply the sign, so that the most negative
  // value of the type is still accepted.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    return static_cast<T>(-static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned(const char* text) {
  return parse_integer<std::uint64_t>(text, false);
}

std::optional<std::int32_t> parse_i32(const char* text) {
  return parse_integer<std::int32_t>(text, true);
}

std::optional<double> parse_float(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  // from_chars takes no leading "+"; a sign followed by another sign is not a number.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool parse_switch_on(const char* text) { return text != nullptr && std::strcmp(text, "1") == 0; }

bool parse_enabled(const char* text) { return text == nullptr || std::strcmp(text, "0") != 0; }

double parse_cold_ratio(const char* text) {
  auto v = parse_float(text);
  return v && *v > 0 ? *v : kDefaultColdRatio;
}

int parse_zstd_level(const char* text) { return parse_i32(text).value_or(kDefaultZstdLevel); }

double parse_test_budget(const char* text) {
  auto v = parse_float(text);
  return v && *v >= 0 && *v <= 1 ? *v : kDefaultTestBudget;
}

std::size_t parse_chunk_size(const char* text) {
  auto kib = parse_unsigned(text);
  // 0 and sizes past one LZ4 call (which also covers byte counts that would
  // not fit in 64 bits) are treated as unparsable.
  if (!kib || *kib == 0 || *kib > kMaxChunkSize / 1024) return kDefaultChunkSize;
  return static_cast<std::size_t>(*kib * 1024);
}

unsigned parse_compress_threads(const char* text) {
  auto v = parse_unsigned(text);
  if (!v || *v > std::numeric_limits<unsigned>::max()) return kDefaultCompressThreads;
  return static_cast<unsigned>(*v);
}

std::optional<double> parse_compress_bps(const char* text) {
  auto v = parse_float(text);
  if (v && *v > 0) return v;
  return std::nullopt;
}

double cold_ratio() {
  static const double value = parse_cold_ratio(env("ZELKOR_COLD_RATIO"));
  return value;
}

int zstd_level() {
  static const int value = parse_zstd_level(env("ZELKOR_ZSTD_LEVEL"));
  return value;
}

double test_budget() {
  static const double value = parse_test_budget(env("ZELKOR_COMPRESS_TEST_BUDGET"));
  return value;
}

bool zstd_enabled() {
  static const bool value = parse_enabled(env("ZELKOR_ZSTD"));
  return value;
}

bool byteshuffle_enabled() {
  static const bool value = parse_enabled(env("ZELKOR_BYTESHUFFLE"));
  return value;
}

std::size_t chunk_size() {
  static const std::size_t value = parse_chunk_size(env("ZELKOR_COMPRESS_CHUNK_KB"));
  return value;
}

unsigned get_compress_threads() {
  static const unsigned value = parse_compress_threads(env("ZELKOR_COMPRESS_THREADS"));
  return value;
}

std::optional<double> compress_bps() {
  static const std::optional<double> value = parse_compress_bps(env("ZELKOR_COMPRESS_BPS"));
  return value;
}

bool no_compress_env() { return parse_switch_on(env("ZELKOR_NO_COMPRESS")); }

}  // namespace zelkor::comm::compression

namespace zelkor::comm::tcp {

bool tcp_compression_policy() {
  using compression::parse_switch_on;
  return parse_switch_on(std::getenv("ZELKOR_NO_COMPRESS")) ||
         parse_switch_on(std::getenv("ZELKOR_TCP_NO_COMPRESS"));
}

}  // namespace zelkor::comm::tcp
