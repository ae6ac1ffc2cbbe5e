/*
 * Builds shared byte blocks by filling a fresh allocation or adopting a vector, and compares them
 * by content. Empty input allocates nothing and leaves a null pointer with size zero.
 */
#include "core/base/shared_bytes.hpp"

#include <cstring>

namespace zelkor::core {

SharedBytes SharedBytes::uninitialized(std::size_t size, std::uint8_t** fill) {
  SharedBytes out;
  if (size == 0) {
    *fill = nullptr;
    return out;
  }
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  *fill = block.get();
  out.data_ = std::move(block);
  out.size_ = size;
  return out;
}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) {
  std::uint8_t* fill = nullptr;
  *this = uninitialized(bytes.size(), &fill);
  // For empty input `fill` is null, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(fill, bytes.data(), bytes.size());
}

SharedBytes::SharedBytes(std::string_view bytes)
    : SharedBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

SharedBytes::SharedBytes(Bytes&& owned) {
  if (owned.empty()) return;
  auto holder = std::make_shared<const Bytes>(std::move(owned));
  size_ = holder->size();
  // Points at the vector's bytes but shares ownership of the vector itself, which lives until the
  // last copy goes.
  data_ = std::shared_ptr<const std::uint8_t[]>(holder, holder->data());
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  if (a.size_ != b.size_) return false;
  if (a.data() == b.data() || a.size_ == 0) return true;
  return std::memcmp(a.data(), b.data(), a.size_) == 0;
}

}  // namespace zelkor::core
