#include "core/wire/values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/observe/log.hpp"

namespace zelkor::core {

ForeignRef ForeignRef::adopt(void* object, void (*release)(void*) noexcept) {
  ForeignRef ref;
  if (object) ref.owner_ = std::shared_ptr<void>(object, release);
  return ref;
}

std::vector<std::span<const std::uint8_t>> SerializedValue::data_buffers() const {
  std::vector<std::span<const std::uint8_t>> out;
  if (!zero_copy_buffers.empty()) {
    out.reserve(zero_copy_buffers.size());
    for (const auto& b : zero_copy_buffers) out.push_back(b.span());
  } else {
    out.reserve(buffers.size());
    for (const auto& b : buffers) out.emplace_back(b);
  }
  return out;
}

bool SerializedValue::borrows_only_immutable() const noexcept {
  for (const auto& b : zero_copy_buffers) {
    if (!b.immutable) return false;
  }
  return true;
}

void SerializedValue::materialize_buffers() {
  if (zero_copy_buffers.empty() || !buffers.empty()) return;
  std::uint64_t total = 0;
  for (const auto& b : zero_copy_buffers) total += b.len;
  ZLOG_DEBUG("zelkor_core::messages", "materialize_buffers: {} buffers, {} bytes total", zero_copy_buffers.size(),
             total);
  buffers.reserve(zero_copy_buffers.size());
  for (const auto& b : zero_copy_buffers) buffers.emplace_back(b.data, b.data + b.len);
  // Dropping the borrowed buffers releases their owners through the
  // embedding layer's callback. Item sizes still describe the same buffers.
  zero_copy_buffers.clear();
}

std::string to_text(const ZeroCopyBuffer& b) { return fmt::format("ZeroCopyBuffer {{ len: {} }}", b.len); }

std::string to_text(const SerializedValue& v) {
  std::vector<std::string> zero_copy;
  zero_copy.reserve(v.zero_copy_buffers.size());
  for (const auto& b : v.zero_copy_buffers) zero_copy.push_back(to_text(b));
  return fmt::format("SerializedValue {{ header: {}, buffers: {}, zero_copy_buffers: [{}], buffer_itemsizes: {} }}",
                     v.header, v.buffers, fmt::join(zero_copy, ", "), v.buffer_itemsizes);
}

}  // namespace zelkor::core
