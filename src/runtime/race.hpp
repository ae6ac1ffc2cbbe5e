#pragma once
// Racing several loops: all start on the calling task's executor; when the
// first one ends (returns or throws), the others are cancelled, and the race
// completes once every loop has ended. The result is the index of the first
// loop to end; its exception, if it threw, is rethrown. Cancelling the race
// itself cancels every loop.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/async.hpp"

namespace zelkor::runtime {

Async<std::size_t> race(std::vector<Async<void>> loops);

// A deadline for a race: ends after `duration`, or at once, without
// throwing, when the race is decided by another loop. Cancellation by an
// exception costs an unwinding per decided race, the common case of a
// deadline; a race cancelled from outside before any loop ended still throws.
Async<void> race_deadline(std::chrono::nanoseconds duration);

namespace detail {
template <class T>
Async<void> finish_into(Async<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

// What `work` gives, or nothing when `duration` passes first; the work is
// then cancelled where it waits.
template <class T>
Async<std::optional<T>> within(Async<T> work, std::chrono::nanoseconds duration) {
  std::optional<T> out;
  std::vector<Async<void>> arms;
  arms.push_back(detail::finish_into(std::move(work), out));
  arms.push_back(race_deadline(duration));
  co_await race(std::move(arms));
  co_return out;
}

}  // namespace zelkor::runtime
