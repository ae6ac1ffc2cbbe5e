/*
 * Gives some wire records their text or JSON form and computes the output-key fingerprint. The
 * from_keys overloads share one template that passes each key to add, which hashes the key's
 * length and then its bytes into a running digest. The digest depends on order, so two sides that
 * compare fingerprints must feed their keys in the same order.
 */
#include "core/wire/messages/records.hpp"

#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/wire/messages/text_form.hpp"

namespace zelkor::core {

std::string_view to_text(StartstopAction action) noexcept {
  switch (action) {
    case StartstopAction::Compute: return "Compute";
    case StartstopAction::Deserialize: return "Deserialize";
    case StartstopAction::Transfer: return "Transfer";
    case StartstopAction::Disk: return "Disk";
    case StartstopAction::Erred: return "Erred";
  }
  // A number cast to the enum without matching an enumerator ends here.
  return "?";
}

namespace {
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

inline std::uint64_t fnv_feed(std::uint64_t digest, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  // FNV-1a takes the XOR before the multiply, and the product wraps modulo 2^64; swapping the
  // steps would give other digests.
  for (std::size_t i = 0; i < n; ++i) digest = (digest ^ p[i]) * kFnvPrime;
  return digest;
}

template <class Range>
OutputKeyFingerprint fingerprint_of(const Range& keys) noexcept {
  OutputKeyFingerprint fp;
  for (const auto& key : keys) fp.add(std::string_view(key));
  return fp;
}
}  // namespace

void OutputKeyFingerprint::add(std::string_view key) noexcept {
  // The length prefix keeps ["a", "b"] apart from ["ab"].
  const std::uint64_t len = key.size();
  unsigned char le[8];
  // Shifting gives little-endian order whatever the host, so digests agree between machines:
  // length 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(len >> (8 * i));
  digest = fnv_feed(digest, le, 8);
  digest = fnv_feed(digest, key.data(), key.size());
  ++count;
}

OutputKeyFingerprint OutputKeyFingerprint::from_keys(std::span<const TaskKey> keys) noexcept {
  return fingerprint_of(keys);
}
OutputKeyFingerprint OutputKeyFingerprint::from_keys(std::span<const std::string_view> keys) noexcept {
  return fingerprint_of(keys);
}
OutputKeyFingerprint OutputKeyFingerprint::from_keys(std::span<const std::string> keys) noexcept {
  return fingerprint_of(keys);
}

std::string to_text(const OutputKeyFingerprint& fp) {
  return fmt::format("OutputKeyFingerprint {{ count: {}, digest: {} }}", fp.count, fp.digest);
}

std::string to_json(const ClientMetricsPoint& point) {
  std::string out = fmt::format(R"({{"timestamp_ns":{},"cpu_percent":)", point.timestamp_ns);
  // JSON has no literal for NaN or infinity, and writing one would make the object unparsable.
  if (std::isfinite(point.cpu_percent)) {
    text_detail::append_shortest_f64(out, point.cpu_percent);
  } else {
    out += "null";
  }
  // The last braces are a placeholder and an escaped closing brace: 42 ends the text as 42}.
  fmt::format_to(std::back_inserter(out), R"(,"memory_bytes":{}}})", point.memory_bytes);
  return out;
}

}  // namespace zelkor::core
