#pragma once
// The Python class Future: one task result of one client, held through the
// client's shared state, so it keeps working (and fails in order) after the
// Client object is gone. Futures are made only by the client's operations.
//
// Each future holds its key on the client: the key is released to the
// scheduler when the last future holding it lets go (release, or the
// future's end), so dropping one of two futures of a key leaves the other
// waiting safely.

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/backend.hpp"
#include "client/client.hpp"
#include "client/shared_state.hpp"
#include "python/args.hpp"

namespace zelkor::python {

struct FutureState {
  core::TaskKey key;
  std::shared_ptr<client::CompletionSignal> signal;
  std::shared_ptr<client::ClientShared> shared;
  client::ClientBackend backend;
  // The client's restart generation when the future was made.
  std::uint64_t generation = 0;
  // Whether this future still holds its key on the client.
  bool holding = false;
};

// A new Future for `key`, whose signal the caller has just installed.
nb::object make_future(const client::Client& client, core::TaskKey key,
                       std::shared_ptr<client::CompletionSignal> signal);

// The state of a Future, or null when `object` is not one.
FutureState* future_state(PyObject* object) noexcept;

// The class object (borrowed; kept for the process).
PyObject* future_type() noexcept;

// Lets go of the future's hold on its key, releasing the key to the
// scheduler (and recording the "released" client event) when it was the
// last holder. Never fails.
void let_go_of_key(FutureState& future) noexcept;

// A caller's time limit: the seconds as given (for messages) and as a
// duration.
struct Timeout {
  double seconds = 0;
  std::chrono::nanoseconds duration{};
};

// Argument `i` of `a`: None (or absent) for no limit, else a number of
// seconds, finite and in range (ValueError otherwise).
std::optional<Timeout> timeout_argument(const Args& a, std::size_t i);

// Waits for the key's result without asking for it (see waiting.cpp).
nb::object wait_for_result(const FutureState& future, std::optional<Timeout> timeout);

void add_future_class(PyObject* module);

}  // namespace zelkor::python
