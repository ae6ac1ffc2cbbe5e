// The shaping of outgoing batches: runs of compute requests folded for a
// worker, key notices and results gathered for a client.

#include "core/scheduler/outbound_shaping.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace zelkor::core::scheduler {

// Folding keeps the order of the batch: a compute request joins the ComputeTasks at the end of the
// output or starts a new one there, so it never passes another kind of message.
std::vector<WorkerMessage> shape_worker_batch(std::vector<WorkerMessage> batch) {
  bool any = false;
  for (const WorkerMessage& m : batch) any = any || std::holds_alternative<to_worker::ComputeTask>(m);
  // Without a compute request there is nothing to fold, and the batch goes back without a second
  // vector.
  if (!any) return batch;
  std::vector<WorkerMessage> out;
  out.reserve(batch.size());
  // The ComputeTasks this fold is filling, while the last message is one.
  to_worker::ComputeTasks* run = nullptr;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto* ct = std::get_if<to_worker::ComputeTask>(&batch[i]);
    if (ct == nullptr) {
      out.push_back(std::move(batch[i]));
      // Ending the run here keeps a later request behind this message; it would otherwise join the
      // ComputeTasks in front of it.
      run = nullptr;
      continue;
    }
    if (run == nullptr || run->tasks.size() == kMaxComputeTasksPerMessage) {
      // The pointer into the output stays valid: each output message uses up at least one input,
      // so the reserved room is never exceeded and nothing is moved.
      run = &std::get<to_worker::ComputeTasks>(out.emplace_back(std::in_place_type<to_worker::ComputeTasks>));
      // Counts the requests from this one up to the run's end or the limit, to allocate once: 45
      // in a row give lists of 20, 20 and 5.
      std::size_t room = 1;
      while (room < kMaxComputeTasksPerMessage && i + room < batch.size() &&
             std::holds_alternative<to_worker::ComputeTask>(batch[i + room]))
        ++room;
      run->tasks.reserve(room);
    }
    run->tasks.push_back(std::move(static_cast<ComputeTaskSpec&>(*ct)));
  }
  return out;
}

namespace {

// Counts first, then sorts the messages into keys, results and the rest. A KeysInMemory already
// built is merged too, but a TaskResults is kept among the others.
std::vector<ClientMessage> shape_client_part(std::vector<ClientMessage> batch) {
  std::size_t key_count = 0;
  std::size_t result_count = 0;
  for (const ClientMessage& m : batch) {
    if (std::holds_alternative<to_client::KeyInMemory>(m)) {
      ++key_count;
    } else if (const auto* ks = std::get_if<to_client::KeysInMemory>(&m)) {
      key_count += ks->keys.size();
    } else if (std::holds_alternative<to_client::TaskResult>(m)) {
      ++result_count;
    }
  }
  std::vector<TaskKey> keys;
  std::vector<to_client::KeyedValue> results;
  keys.reserve(key_count);
  results.reserve(result_count);
  // The other messages close up in place, in their order.
  std::size_t others = 0;
  for (ClientMessage& m : batch) {
    if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) {
      keys.push_back(std::move(k->key));
    } else if (auto* ks = std::get_if<to_client::KeysInMemory>(&m)) {
      for (TaskKey& key : ks->keys) keys.push_back(std::move(key));
    } else if (auto* r = std::get_if<to_client::TaskResult>(&m)) {
      results.push_back(to_client::KeyedValue{std::move(r->key), std::move(r->value)});
    } else {
      // Until the first message is taken out, source and target are the same element, which must
      // not be moved onto itself.
      if (&batch[others] != &m) batch[others] = std::move(m);
      ++others;
    }
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(others), batch.end());
  // Each grouped message stands for at least one taken out: no regrowth.
  auto front = batch.begin();
  // Stepping past the inserted keys puts the results second: other, key 1, result, key 2 becomes
  // keys 1 and 2, the result, then other.
  if (!keys.empty()) front = batch.emplace(front, to_client::KeysInMemory{std::move(keys)}) + 1;
  if (!results.empty()) batch.emplace(front, to_client::TaskResults{std::move(results)});
  return batch;
}

// Unlike the client batch shape, this leaves an existing KeysInMemory and all results where they
// are, and puts the new key message last.
std::vector<ClientMessage> gather_key_part(std::vector<ClientMessage> list) {
  const auto count = static_cast<std::size_t>(std::ranges::count_if(
      list, [](const ClientMessage& m) { return std::holds_alternative<to_client::KeyInMemory>(m); }));
  if (count == 0) return list;
  std::vector<TaskKey> keys;
  keys.reserve(count);
  // The other messages close up in place, in their order.
  std::size_t others = 0;
  for (ClientMessage& m : list) {
    if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) {
      keys.push_back(std::move(k->key));
    } else {
      if (&list[others] != &m) list[others] = std::move(m);
      ++others;
    }
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(others), list.end());
  list.emplace_back(to_client::KeysInMemory{std::move(keys)});
  return list;
}

bool is_release_fence(const ClientMessage& m) { return std::holds_alternative<to_client::ReleasesApplied>(m); }

// The client drops a released key's notices that arrive before the
// ReleasesApplied covering the release: no notice may be moved across one.
template <class Shape>
std::vector<ClientMessage> shape_between_fences(std::vector<ClientMessage> batch, Shape shape) {
  auto fence = std::ranges::find_if(batch, is_release_fence);
  if (fence == batch.end()) return shape(std::move(batch));
  std::vector<ClientMessage> out;
  out.reserve(batch.size());
  auto begin = batch.begin();
  for (;;) {
    // Takes the messages before the fence, which itself stays intact until it is pushed below.
    std::vector<ClientMessage> part(std::make_move_iterator(begin), std::make_move_iterator(fence));
    // A part is empty when a fence starts or ends the batch or follows another one.
    if (!part.empty()) {
      for (ClientMessage& m : shape(std::move(part))) out.push_back(std::move(m));
    }
    // Tested after shaping, so the messages behind the last fence are still handled.
    if (fence == batch.end()) break;
    out.push_back(std::move(*fence));
    begin = fence + 1;
    fence = std::find_if(begin, batch.end(), is_release_fence);
  }
  return out;
}

}  // namespace

std::vector<ClientMessage> shape_client_batch(std::vector<ClientMessage> batch) {
  return shape_between_fences(std::move(batch), shape_client_part);
}

std::vector<ClientMessage> gather_key_notices(std::vector<ClientMessage> list) {
  return shape_between_fences(std::move(list), gather_key_part);
}

void shape_outgoing(MessageMaps& maps) {
  // Each list is replaced under its existing peer, so the map's entries do not change during the
  // iteration.
  for (auto& [_, list] : maps.worker_messages) list = shape_worker_batch(std::move(list));
  for (auto& [_, list] : maps.client_messages) list = shape_client_batch(std::move(list));
}

}  // namespace zelkor::core::scheduler
