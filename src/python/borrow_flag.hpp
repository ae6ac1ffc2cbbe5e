#pragma once
// Exclusive and shared use of one object of the module's classes by Python
// threads: methods that change or wait on the object take it exclusively for
// their whole run, property reads take it shared. A conflicting attempt fails
// at once (never waits), kFailed with the text, which the caller raises.
// No Python here: the binding turns a refusal into the exception.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zelkor::python {

inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";                // exclusive refused
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";  // shared refused

class BorrowFlag {
 public:
  class Exclusive;
  class Shared;

  core::Result<Exclusive> exclusive();
  core::Result<Shared> shared();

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

inline core::Result<BorrowFlag::Exclusive> BorrowFlag::exclusive() {
  std::int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
    return core::fail(std::string(kAlreadyBorrowed));
  }
  return Exclusive(this);
}

inline core::Result<BorrowFlag::Shared> BorrowFlag::shared() {
  std::int64_t current = state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) return core::fail(std::string(kAlreadyMutablyBorrowed));
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  return Shared(this);
}

}  // namespace zelkor::python
