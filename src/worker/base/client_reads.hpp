#pragma once
// ClientReadBudget: bounds the bytes a worker has read back from disk for
// clients, or copied from the values it holds, and not yet written to its
// scheduler connection. Without it a gather of many spilled values reads
// them all at once, far past the worker's memory limit, while the
// connection drains them one batch at a time. A read or copy reserves its
// value's size first, on the worker's loop; the sender loop gives the
// reservation back once the batch carrying the value is written, so the
// next values are read only once earlier ones have left. Thread: the
// worker's loop.

#include <cstdint>
#include <optional>

#include "core/wire/values.hpp"
#include "runtime/async.hpp"
#include "runtime/semaphore.hpp"

namespace zelkor::worker {

class ClientReadBudget {
 public:
  // At most `capacity` bytes at a time; a larger value is read alone.
  explicit ClientReadBudget(std::uint64_t capacity);

  // Waits until `nbytes` (at most the capacity) fit and takes them; returns
  // the bytes taken, to be given back.
  runtime::Async<std::uint64_t> reserve(std::uint64_t nbytes);
  // The same when the bytes fit now and nobody waits before: taken without
  // a wait's frames. Nothing otherwise (reserve then waits its turn).
  std::optional<std::uint64_t> try_reserve(std::uint64_t nbytes);
  void give_back(std::uint64_t nbytes);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t available() const { return permits_.available(); }

 private:
  const std::uint64_t capacity_;
  runtime::AsyncSemaphore permits_;
};

// The budget of a worker with this memory limit: an eighth of it. The
// values the worker holds share the limit with what is in flight for
// clients, and a value in flight costs about twice its size at its peak (a
// read holds the file beside the decoded value; the connection holds the
// encoded batch beside the values until it has encoded them). Without a
// limit, an eighth of the machine's memory.
std::uint64_t client_read_capacity(std::uint64_t memory_limit_or_physical);

// What a value sent to a client takes up once it is a copy of its own.
std::uint64_t client_read_bytes(const core::SerializedValue& value);

}  // namespace zelkor::worker
