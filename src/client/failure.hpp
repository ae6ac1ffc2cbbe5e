#pragma once
// The codes a client's errors carry (core::Error::code), so the binding can
// map each failure to its exception type in one place.

namespace zelkor::client {

// A failure that is neither of the others ("Query failed", a message that
// could not be queued).
inline constexpr int kRuntimeError = 0;
// The connection to the scheduler is gone or could not be made.
inline constexpr int kConnectionError = 1;
// A wait ran out of time.
inline constexpr int kTimeoutError = 2;
// An argument out of its range.
inline constexpr int kValueError = 3;
// A number beyond what the wire can carry.
inline constexpr int kOverflowError = 4;

}  // namespace zelkor::client
