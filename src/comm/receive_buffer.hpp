#pragma once
// ReceiveBuffer: the owned bytes of a field read from a connection, grown
// as its bytes arrive. It grows with realloc, which moves a large block by
// remapping its pages rather than copying them, and leaves new room unset:
// the read fills it. Copies copy the bytes. Shrinking keeps the memory for
// a later growth, so one buffer can take frame after frame.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/shared_bytes.hpp"

namespace zelkor::comm {

class ReceiveBuffer {
 public:
  ReceiveBuffer() noexcept = default;
  ReceiveBuffer(std::span<const std::uint8_t> bytes);  // NOLINT: frames built by hand
  ReceiveBuffer(const core::Bytes& bytes) : ReceiveBuffer(std::span<const std::uint8_t>(bytes)) {}  // NOLINT
  ReceiveBuffer(const ReceiveBuffer& other) : ReceiveBuffer(other.span()) {}
  ReceiveBuffer(ReceiveBuffer&& other) noexcept;
  ReceiveBuffer& operator=(ReceiveBuffer other) noexcept;
  ~ReceiveBuffer();

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  core::Bytes to_bytes() const { return core::Bytes(data_, data_ + size_); }

  // Grows or shrinks to `size` bytes; bytes past the old size are unset.
  // False, with the buffer unchanged, when the memory cannot be had.
  bool resize_unset(std::size_t size) noexcept;
  // Holds no bytes, keeping the memory.
  void forget_bytes() noexcept { size_ = 0; }
  // Releases the memory.
  void clear() noexcept;

  friend bool operator==(const ReceiveBuffer& a, const ReceiveBuffer& b) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zelkor::comm
