/*
 * Turns environment text into typed settings in two layers: pure parsers, then a function-local
 * static struct whose member initialisers run them. The accessors return fields of that struct, so
 * a later change to the environment does not reach them. The two no-compress switches bypass the
 * struct and look their variables up on each call.
 */
#include "comm/compression/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/env.hpp"

namespace zelkor::comm::compression {
namespace {

// The variable's text, or null when it is unset or not valid UTF-8.
struct EnvValue {
  std::optional<std::string> text;
  explicit EnvValue(const char* name) : text(core::env_text(name)) {}
  // Points into text, so it is good only while this EnvValue lives. The temporaries used below
  // last until the full expression ends, after the parser has returned.
  const char* get() const { return text ? text->c_str() : nullptr; }
};

}  // namespace

std::optional<std::uint64_t> parse_unsigned(const char* text) {
  if (text == nullptr) return std::nullopt;
  return core::parse_u64_decimal(text);
}

std::optional<std::int32_t> parse_i32(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) {
    s.remove_prefix(1);
    // The unsigned parser takes a leading "+" itself, so without this check "-+5" would read as
    // -5.
    if (!s.empty() && s.front() == '+') return std::nullopt;
  }
  auto magnitude = core::parse_u64_decimal(s);
  if (!magnitude) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is accepted, while "2147483648" gives
  // nullopt.
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  // Negated in 64 bits, because a magnitude of 2147483648 does not fit an int32 until it carries
  // its sign.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

// An unset variable reads as no number.
static std::optional<double> float_of(const char* text) {
  return text ? core::parse_float(text) : std::nullopt;
}

bool parse_switch_on(const char* text) { return text != nullptr && std::strcmp(text, "1") == 0; }

// The mirror of parse_switch_on: text other than the exact digit, such as "false" or "00", leaves
// the feature on.
bool parse_enabled(const char* text) { return text == nullptr || std::strcmp(text, "0") != 0; }

double parse_cold_ratio(const char* text) {
  auto v = float_of(text);
  // A NaN fails the comparison and so takes the default too.
  return v && *v > 0 ? *v : kDefaultColdRatio;
}

int parse_zstd_level(const char* text) { return parse_i32(text).value_or(kDefaultZstdLevel); }

double parse_test_budget(const char* text) {
  auto v = float_of(text);
  return v && *v >= 0 && *v <= 1 ? *v : kDefaultTestBudget;
}

std::size_t parse_chunk_size(const char* text) {
  auto kib = parse_unsigned(text);
  // 0 and sizes past one LZ4 call (which also covers byte counts that would
  // not fit in 64 bits) are treated as unparsable.
  if (!kib || *kib == 0 || *kib > kMaxChunkSize / 1024) return kDefaultChunkSize;
  // The bound above keeps the product within kMaxChunkSize: "64" gives 65536 bytes, and 2064384 is
  // the largest KiB count accepted.
  return static_cast<std::size_t>(*kib * 1024);
}

unsigned parse_compress_threads(const char* text) {
  auto v = parse_unsigned(text);
  // Checked before the cast, which would otherwise wrap 4294967297 to 1. Zero passes through, as
  // it has a meaning of its own to the pool.
  if (!v || *v > std::numeric_limits<unsigned>::max()) return kDefaultCompressThreads;
  return static_cast<unsigned>(*v);
}

std::optional<double> parse_compress_bps(const char* text) {
  auto v = float_of(text);
  // There is no default rate to fall back on, so callers must handle an empty result.
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::uint64_t parse_max_decoded(const char* text) {
  auto mib = parse_unsigned(text);
  if (!mib || *mib == 0 || *mib > (std::uint64_t{1} << 44)) return kDefaultMaxDecoded;
  return *mib << 20;
}

namespace {

// The process-wide values, each from its variable.
struct ProcessSettings {
  double cold_ratio = parse_cold_ratio(EnvValue("ZELKOR_COLD_RATIO").get());
  int zstd_level = parse_zstd_level(EnvValue("ZELKOR_ZSTD_LEVEL").get());
  double test_budget = parse_test_budget(EnvValue("ZELKOR_COMPRESS_TEST_BUDGET").get());
  bool zstd_enabled = parse_enabled(EnvValue("ZELKOR_ZSTD").get());
  bool byteshuffle_enabled = parse_enabled(EnvValue("ZELKOR_BYTESHUFFLE").get());
  std::size_t chunk_size = parse_chunk_size(EnvValue("ZELKOR_COMPRESS_CHUNK_KB").get());
  unsigned compress_threads = parse_compress_threads(EnvValue("ZELKOR_COMPRESS_THREADS").get());
  std::optional<double> compress_bps = parse_compress_bps(EnvValue("ZELKOR_COMPRESS_BPS").get());
  std::uint64_t max_decoded = parse_max_decoded(EnvValue("ZELKOR_DECOMPRESS_MAX_MB").get());
};

// Read together on the first use of any of them, once for the process.
const ProcessSettings& process_settings() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it. The object is const afterwards, so reads need no lock.
  static const ProcessSettings settings;
  return settings;
}

}  // namespace

double cold_ratio() { return process_settings().cold_ratio; }
int zstd_level() { return process_settings().zstd_level; }
double test_budget() { return process_settings().test_budget; }
bool zstd_enabled() { return process_settings().zstd_enabled; }
bool byteshuffle_enabled() { return process_settings().byteshuffle_enabled; }
std::size_t chunk_size() { return process_settings().chunk_size; }
unsigned get_compress_threads() { return process_settings().compress_threads; }
std::optional<double> compress_bps() { return process_settings().compress_bps; }
std::uint64_t max_decoded() { return process_settings().max_decoded; }

bool no_compress_env() { return parse_switch_on(EnvValue("ZELKOR_NO_COMPRESS").get()); }

}  // namespace zelkor::comm::compression

namespace zelkor::comm::tcp {

bool tcp_compression_policy() {
  // The second variable is looked up only when the first is not switched on.
  return compression::no_compress_env() ||
         compression::parse_switch_on(compression::EnvValue("ZELKOR_TCP_NO_COMPRESS").get());
}

}  // namespace zelkor::comm::tcp
