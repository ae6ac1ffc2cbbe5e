#pragma once
// Bytes: an owned, growable byte string. SharedBytes: an immutable,
// reference-counted byte block; copies share the bytes (a task's run_spec
// travels unchanged from client to worker, and owned array data is shared by
// every copy of the array). Equality goes by content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zelkor::core {

using Bytes = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  // Copies the bytes into a new block.
  explicit SharedBytes(std::span<const std::uint8_t> bytes);
  explicit SharedBytes(std::string_view bytes);
  // Takes over an owned byte string without copying it.
  explicit SharedBytes(Bytes&& owned);

  // A new block of `size` bytes left for the caller to fill through `fill`.
  static SharedBytes uninitialized(std::size_t size, std::uint8_t** fill);

  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size_}; }
  Bytes to_bytes() const { return Bytes(data(), data() + size_); }
  // The block's owner, shared: whoever holds it keeps the bytes alive.
  std::shared_ptr<const std::uint8_t[]> block() const noexcept { return data_; }
  // Holders of the same block (0 for the empty value).
  long use_count() const noexcept { return data_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace zelkor::core
