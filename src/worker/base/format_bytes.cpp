#include "worker/base/format_bytes.hpp"

#include <fmt/format.h>

namespace zelkor::worker {

std::string format_bytes(std::int64_t n) {
  // The magnitude as unsigned, so the most negative count has one too.
  const std::uint64_t magnitude = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const double value = static_cast<double>(n);
  if (magnitude < 1024) return fmt::format("{} B", n);
  if (magnitude < 1048576) return fmt::format("{:.1f} KB", value / 1024.0);
  if (magnitude < 1073741824) return fmt::format("{:.1f} MB", value / 1048576.0);
  return fmt::format("{:.1f} GB", value / 1073741824.0);
}

}  // namespace zelkor::worker
