/*
 * Counts bytes as semaphore permits that outlive the call taking them: both reserve forms detach
 * the permits and return their number, and give_back adds that number again later. Callers must
 * return the figure they were given, which can differ from the one they asked for.
 */
#include "worker/base/client_reads.hpp"

#include <algorithm>

namespace zelkor::worker {

namespace {
// Below this a budget would serialise reads of ordinary values.
constexpr std::uint64_t kMinCapacity = std::uint64_t{32} << 20;
}  // namespace

// At least 1, since the clamps below need an upper bound no lower than their lower one.
ClientReadBudget::ClientReadBudget(std::uint64_t capacity)
    : capacity_(std::max<std::uint64_t>(capacity, 1)), permits_(capacity_) {}

runtime::Async<std::uint64_t> ClientReadBudget::reserve(std::uint64_t nbytes) {
  // With a capacity of 100, a request for 250 takes 100 and one for 0 takes 1, so a result of 0
  // can only mean that no permit was obtained.
  const std::uint64_t wanted = std::clamp<std::uint64_t>(nbytes, 1, capacity_);
  auto permit = co_await permits_.acquire(wanted);
  if (!permit) co_return 0;
  permit->forget();
  co_return wanted;
}

std::optional<std::uint64_t> ClientReadBudget::try_reserve(std::uint64_t nbytes) {
  const std::uint64_t wanted = std::clamp<std::uint64_t>(nbytes, 1, capacity_);
  auto permit = permits_.try_acquire(wanted);
  if (!permit) return std::nullopt;
  permit->forget();
  return wanted;
}

void ClientReadBudget::give_back(std::uint64_t nbytes) {
  if (nbytes > 0) permits_.add_permits(nbytes);
}

std::uint64_t client_read_capacity(std::uint64_t memory_limit_or_physical) {
  return std::max(memory_limit_or_physical / 8, kMinCapacity);
}

std::uint64_t client_read_bytes(const core::SerializedValue& value) {
  std::uint64_t total = value.header.size();
  for (const auto& b : value.data_buffers()) total += b.size();
  return total;
}

}  // namespace zelkor::worker
