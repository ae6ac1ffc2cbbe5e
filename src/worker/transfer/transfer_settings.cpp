/*
 * Turns the texts of three settings into a TransferSettings, starting from the struct's defaults
 * and overwriting a field only when its text parses.
 */
#include "worker/transfer/transfer_settings.hpp"

#include <algorithm>

#include "core/base/duration.hpp"
#include "core/base/env.hpp"

namespace zelkor::worker::transfer {

TransferSettings TransferSettings::parse(std::optional<std::string_view> write_concurrency,
                                         std::optional<std::string_view> send_timeout,
                                         std::optional<std::string_view> merge_bytes) noexcept {
  TransferSettings s;
  if (write_concurrency) {
    // 0 would let nothing be written.
    if (auto n = core::parse_u64_decimal(*write_concurrency); n && *n > 0) {
      // Cut before the cast, so the value fits: a text of 2000000 gives 1048576.
      s.write_concurrency = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxWritePermits));
    }
  }
  if (send_timeout) {
    if (auto d = core::parse_duration(*send_timeout)) s.send_timeout = *d;
  }
  if (merge_bytes) {
    // 0 is kept here, as it turns merging off.
    if (auto n = core::parse_u64_decimal(*merge_bytes)) s.merge_bytes = *n;
  }
  return s;
}

}  // namespace zelkor::worker::transfer
