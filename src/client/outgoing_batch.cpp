/*
 * Turns a queue, read through `take_now`, into batches without waiting or reordering.
 * assemble_send_batches calls assemble_send_batch repeatedly, which passes messages one by one to
 * push_client_send_message; that merges into the last entry, appends, or hands back a remainder.
 * What cannot join goes into `carry`, which must be empty on entry, since it is overwritten, and
 * must be used before the next take_now, or a later message would overtake it.
 */
#include "client/outgoing_batch.hpp"

#include <algorithm>
#include <iterator>

namespace zelkor::client {

namespace {

using core::to_scheduler::ClientReleasesKeys;
using core::to_scheduler::UpdateGraph;

// Null for a message to anyone else or of another type. The pointer reaches into the message, so
// growing the batch vector invalidates one taken from `batch.back()`.
template <class T>
T* scheduler_message(core::Message& message) {
  auto* to = std::get_if<core::ToScheduler>(&message);
  return to ? std::get_if<T>(&to->msg) : nullptr;
}
template <class T>
const T* scheduler_message(const core::Message& message) {
  const auto* to = std::get_if<core::ToScheduler>(&message);
  return to ? std::get_if<T>(&to->msg) : nullptr;
}

// Merging joins only tasks and keys, so an update with a group or group metadata must stay whole.
bool ungrouped(const UpdateGraph& g) { return !g.group && !g.group_metadata; }
std::size_t graph_size(const UpdateGraph& g) { return std::max(g.tasks.size(), g.keys.size()); }

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::optional<core::Message> push_graph_update(std::vector<core::Message>& batch, core::Message message) {
  UpdateGraph* last = batch.empty() ? nullptr : scheduler_message<UpdateGraph>(batch.back());
  if (last == nullptr || !ungrouped(*last)) {
    batch.push_back(std::move(message));
    return std::nullopt;
  }
  auto& update = *scheduler_message<UpdateGraph>(message);
  // The sum of the two sizes bounds both merged vectors but may refuse early: 600 tasks with 1 key
  // and 1 task with 600 keys add up to 1200, though merged they would hold 601 of each.
  if (last->client != update.client || graph_size(*last) + graph_size(update) > kMaxMergedGraphSize) {
    return message;
  }
  append_moved(last->tasks, update.tasks);
  append_moved(last->keys, update.keys);
  return std::nullopt;
}

// With 300 keys already released, a release of 1500 places 700 and returns the other 800. The keys
// placed were moved out, so they are erased from the front before the rest is returned in its
// order.
std::optional<core::Message> push_release(std::vector<core::Message>& batch, ClientReleasesKeys release,
                                          std::size_t& released_keys) {
  std::size_t placed = 0;
  const std::size_t total = release.keys.size();
  while (placed < total) {
    if (released_keys >= kMaxReleasedKeysPerBatch) {
      release.keys.erase(release.keys.begin(), release.keys.begin() + static_cast<std::ptrdiff_t>(placed));
      return core::Message(core::ToScheduler{std::move(release)});
    }
    const std::size_t n = std::min(total - placed, kMaxReleasedKeysPerBatch - released_keys);
    auto from = release.keys.begin() + static_cast<std::ptrdiff_t>(placed);
    auto* last = batch.empty() ? nullptr : scheduler_message<ClientReleasesKeys>(batch.back());
    if (last != nullptr && last->client == release.client) {
      last->keys.insert(last->keys.end(), std::make_move_iterator(from),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n)));
    } else {
      ClientReleasesKeys part;
      part.keys.assign(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n)));
      // Copied, not moved: the remainder returned in the next round still needs its client.
      part.client = release.client;
      batch.push_back(core::Message(core::ToScheduler{std::move(part)}));
    }
    released_keys += n;
    placed += n;
  }
  return std::nullopt;
}

// One small graph update that another may still join.
bool open_graph_update(const std::vector<core::Message>& batch) {
  if (batch.size() != 1 || !is_small_graph_update(batch.front())) return false;
  const auto& g = *scheduler_message<UpdateGraph>(batch.front());
  // At 1000 of either count no further small update can fit, so the assembler stops before taking
  // one it would have to carry.
  return g.tasks.size() < kMaxMergedGraphSize && g.keys.size() < kMaxMergedGraphSize;
}

// How much of a write's budget the batch takes.
std::size_t batch_weight(const std::vector<core::Message>& batch) {
  std::size_t weight = 0;
  for (const auto& m : batch) {
    if (const auto* g = scheduler_message<UpdateGraph>(m)) {
      weight += std::max<std::size_t>(graph_size(*g), 1);
    } else if (const auto* r = scheduler_message<ClientReleasesKeys>(m)) {
      weight += std::max<std::size_t>(r->keys.size(), 1);
    } else {
      weight += 1;
    }
  }
  return weight;
}

}  // namespace

bool is_small_graph_update(const core::Message& message) {
  const auto* g = scheduler_message<UpdateGraph>(message);
  if (g == nullptr || !ungrouped(*g)) return false;
  const std::size_t size = graph_size(*g);
  return size >= 1 && size <= kMaxMergedGraphSize;
}

std::optional<core::Message> push_client_send_message(std::vector<core::Message>& batch, core::Message message,
                                                      std::size_t& released_keys) {
  if (is_small_graph_update(message)) return push_graph_update(batch, std::move(message));
  if (auto* release = scheduler_message<ClientReleasesKeys>(message)) {
    if (release->keys.empty()) return std::nullopt;
    return push_release(batch, std::move(*release), released_keys);
  }
  batch.push_back(std::move(message));
  return std::nullopt;
}

std::vector<core::Message> assemble_send_batch(core::Message first,
                                               const std::function<std::optional<core::Message>()>& take_now,
                                               std::optional<core::Message>& carry) {
  std::vector<core::Message> batch;
  std::size_t released_keys = 0;
  // With the batch still empty, only a release past the budget leaves a rest: 2500 keys put 1000
  // here and 1500 in `carry`.
  if (auto rest = push_client_send_message(batch, std::move(first), released_keys)) {
    carry = std::move(rest);
    return batch;
  }
  if (open_graph_update(batch)) {
    while (open_graph_update(batch)) {
      auto next = take_now();
      if (!next) break;
      if (!is_small_graph_update(*next)) {
        carry = std::move(next);
        break;
      }
      if (auto rest = push_client_send_message(batch, std::move(*next), released_keys)) {
        carry = std::move(rest);
        break;
      }
    }
    return batch;
  }
  if (!batch.empty() && scheduler_message<UpdateGraph>(batch.front()) != nullptr) return batch;
  while (batch.size() < kMaxBatchEntries) {
    auto next = take_now();
    if (!next) break;
    // This can happen while the batch is still empty, after a keyless release; the caller then
    // skips the batch and goes on with `carry`.
    if (scheduler_message<UpdateGraph>(*next) != nullptr) {
      carry = std::move(next);
      break;
    }
    if (auto rest = push_client_send_message(batch, std::move(*next), released_keys)) {
      carry = std::move(rest);
      break;
    }
  }
  return batch;
}

std::vector<std::vector<core::Message>> assemble_send_batches(
    core::Message first, const std::function<std::optional<core::Message>()>& take_now,
    std::optional<core::Message>& carry) {
  std::vector<std::vector<core::Message>> batches;
  std::size_t weight = 0;
  std::optional<core::Message> next(std::move(first));
  while (next) {
    auto batch = assemble_send_batch(std::move(*next), take_now, carry);
    next.reset();
    if (!batch.empty()) {
      weight += batch_weight(batch);
      batches.push_back(std::move(batch));
    }
    // Checked only after a batch is added, so a write may pass the limit: 999 entries followed by
    // an update of 1000 make 1999.
    if (batches.size() >= kMaxBatchesPerWrite || weight >= kMaxMergedGraphSize) break;
    if (carry) {
      next = std::move(carry);
      // Moving from an optional leaves it engaged, so without the reset the emptied message would
      // be taken again as the next one.
      carry.reset();
    } else {
      next = take_now();
    }
  }
  return batches;
}

}  // namespace zelkor::client
