/*
 * Manages one malloc-family block through a pointer, a size and a capacity; construction from
 * bytes goes through resize_unset, and moves leave the source null with zero counts, so each block
 * is freed once.
 */
#include "comm/receive_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zelkor::comm {

ReceiveBuffer::ReceiveBuffer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!resize_unset(bytes.size())) throw std::bad_alloc();
  std::memcpy(data_, bytes.data(), bytes.size());
}

ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The by-value parameter is already a copy or a moved-from source's block; after the swap its
// destructor frees the old block, which also makes self-assignment work.
ReceiveBuffer& ReceiveBuffer::operator=(ReceiveBuffer other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

ReceiveBuffer::~ReceiveBuffer() { std::free(data_); }

bool ReceiveBuffer::resize_unset(std::size_t size) noexcept {
  // Zero must not reach realloc, whose null result there could be taken for failure; unlike other
  // shrinking, this frees the block.
  if (size == 0) {
    clear();
    return true;
  }
  if (size <= capacity_) {
    size_ = size;
    return true;
  }
  void* grown = std::realloc(data_, size);
  // A failed realloc leaves the old block valid, so data_ is overwritten only after this check.
  if (grown == nullptr) return false;
  data_ = static_cast<std::uint8_t*>(grown);
  size_ = size;
  capacity_ = size;
  return true;
}

void ReceiveBuffer::clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const ReceiveBuffer& a, const ReceiveBuffer& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace zelkor::comm
