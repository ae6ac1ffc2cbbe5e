#pragma once
// Exclusive and shared use of one object of the module's classes by Python
// threads: methods that change or wait on the object take it exclusively for
// their whole run, property reads take it shared. A conflicting attempt fails
// at once (never waits) with the text the caller raises as RuntimeError.
// No Python here: the binding turns a refusal into the exception.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

namespace zelkor::python {

inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";                // exclusive refused
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";  // shared refused

class BorrowFlag {
 public:
  class Exclusive;
  class Shared;

  std::expected<Exclusive, std::string_view> exclusive() noexcept;
  std::expected<Shared, std::string_view> shared() noexcept;

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> state_{0};  // kExclusive, or the number of shared users
};

class BorrowFlag::Exclusive {
 public:
  Exclusive(Exclusive&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (flag_) flag_->state_.store(0, std::memory_order_release);
  }

 private:
  friend class BorrowFlag;
  explicit Exclusive(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

class BorrowFlag::Shared {
 public:
  Shared(Shared&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (flag_) flag_->state_.fetch_sub(1, std::memory_order_release);
  }

 private:
  friend class BorrowFlag;
  explicit Shared(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

inline std::expected<BorrowFlag::Exclusive, std::string_view> BorrowFlag::exclusive() noexcept {
  std::int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
    return std::unexpected(kAlreadyBorrowed);
  }
  return Exclusive(this);
}

inline std::expected<BorrowFlag::Shared, std::string_view> BorrowFlag::shared() noexcept {
  std::int64_t current = state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) return std::unexpected(kAlreadyMutablyBorrowed);
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  return Shared(this);
}

}  // namespace zelkor::python
