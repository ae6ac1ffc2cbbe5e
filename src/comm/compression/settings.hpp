#pragma once
// Compression settings. They are read from the environment together, at the
// first use of any, and kept for the life of the process (the compression
// pool and the codecs every connection uses are the process's); a missing,
// unparsable or out-of-range value silently gives the default. ZELKOR_NO_COMPRESS and
// ZELKOR_TCP_NO_COMPRESS are the exception: they are read at every use.
//
// The parse_* functions are the pure rules (an absent variable is nullptr);
// the accessors apply them to the process environment.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelkor::comm::compression {

inline constexpr double kDefaultColdRatio = 0.5;
inline constexpr int kDefaultZstdLevel = 3;
inline constexpr double kDefaultTestBudget = 0.02;
inline constexpr std::size_t kDefaultChunkSize = 131072;
inline constexpr unsigned kDefaultCompressThreads = 4;
// What one container may decode to unless the settings say otherwise: four
// times the largest frame a connection accepts, so no value that could
// travel under the frame limit is refused.
inline constexpr std::uint64_t kDefaultMaxDecoded = std::uint64_t{1} << 32;
// The largest chunk one LZ4 call accepts; its compressed record stays well
// below 2^32 bytes, so every u32 field of a container holds it.
inline constexpr std::size_t kMaxChunkSize = 0x7E000000;

// Whole-value parsers. Integers are decimal digits with an optional leading
// "+" (and "-" where signed); floats are read by core::parse_float. No
// trimming.
std::optional<std::uint64_t> parse_unsigned(const char* text);
std::optional<std::int32_t> parse_i32(const char* text);

// Exactly "1" switches on.
bool parse_switch_on(const char* text);
// Anything but exactly "0" (an absent variable included) enables.
bool parse_enabled(const char* text);

double parse_cold_ratio(const char* text);      // > 0, else 0.5
int parse_zstd_level(const char* text);         // any i32, else 3
double parse_test_budget(const char* text);     // 0 ..= 1, else 0.02
std::size_t parse_chunk_size(const char* text); // KiB, 1 ..= kMaxChunkSize bytes, else 131072
unsigned parse_compress_threads(const char* text);    // u32, else 4
std::optional<double> parse_compress_bps(const char* text);  // > 0, else none
// MiB, 1 ..= 2^44 (bytes that fit 64 bits), else kDefaultMaxDecoded
std::uint64_t parse_max_decoded(const char* text);

// Process-wide values (the first call of any reads the environment).
double cold_ratio();
int zstd_level();
double test_budget();
bool zstd_enabled();
bool byteshuffle_enabled();
std::size_t chunk_size();
// The pool's thread count setting; 0 leaves the count to the pool's default.
unsigned get_compress_threads();
std::optional<double> compress_bps();
// ZELKOR_DECOMPRESS_MAX_MB: the most bytes one container may decode to.
std::uint64_t max_decoded();

// Read afresh at every call.
bool no_compress_env();

}  // namespace zelkor::comm::compression

namespace zelkor::comm::tcp {

// True when frame bodies and data-frame value buffers go uncompressed:
// ZELKOR_NO_COMPRESS or ZELKOR_TCP_NO_COMPRESS is exactly "1" right now.
bool tcp_compression_policy();

}  // namespace zelkor::comm::tcp
