#pragma once
// Builders for the messages the scheduler state appends to its outgoing maps.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/scheduler/message_maps.hpp"
#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/worker_message.hpp"

namespace zelkor::core::scheduler::out {

// A peer's list usually takes several messages per operation: starting it
// with room for a few saves regrowing (and moving) it one message at a time.
// Six worker messages stay under the size the allocator keeps per-thread
// caches for; a larger first block would take its slow path every time.
inline constexpr std::size_t kFirstListRoom = 6;
// A message given as one of the family's kinds is built in its place in the
// list, rather than wrapped first and then moved in.
template <class List>
List& with_room(List& list) {
  if (list.capacity() == 0) list.reserve(kFirstListRoom);
  return list;
}
template <class List, class Message>
auto& append_to(List& list, Message&& msg) {
  with_room(list);
  using M = std::decay_t<Message>;
  if constexpr (std::is_same_v<M, typename List::value_type>) {
    return list.emplace_back(std::forward<Message>(msg));
  } else {
    return list.emplace_back(std::in_place_type<M>, std::forward<Message>(msg));
  }
}
template <class Message>
auto& to_worker(WorkerMessages& out, const WorkerAddress& w, Message&& msg) {
  return append_to(out[w], std::forward<Message>(msg));
}
// A message of kind M, built empty in its place at the end of w's list.
template <class M>
M& new_to_worker(WorkerMessages& out, const WorkerAddress& w) {
  return std::get<M>(with_room(out[w]).emplace_back(std::in_place_type<M>));
}
template <class Message>
auto& to_client(ClientMessages& out, const ClientId& c, Message&& msg) {
  return append_to(out[c], std::forward<Message>(msg));
}

inline void send_data(WorkerMessages& out, const WorkerAddress& holder, std::vector<TaskKey> keys,
                      const WorkerAddress& to) {
  to_worker(out, holder, core::to_worker::SendData{std::move(keys), to});
}
inline void cancel_compute(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key) {
  to_worker(out, w, core::to_worker::CancelCompute{key});
}
// One-key lists are filled directly: a braced list would copy the key twice.
inline std::vector<TaskKey> one_key(const TaskKey& key) {
  std::vector<TaskKey> keys;
  keys.reserve(1);
  keys.push_back(key);
  return keys;
}

inline void free_keys(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key) {
  to_worker(out, w, core::to_worker::FreeKeys{one_key(key)});
}
inline void get_data(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key, const ClientId& client) {
  to_worker(out, w, core::to_worker::GetData{one_key(key), client});
}

inline void key_in_memory(ClientMessages& out, const ClientId& c, const TaskKey& key) {
  to_client(out, c, core::to_client::KeyInMemory{key});
}
inline void task_erred(ClientMessages& out, const ClientId& c, const TaskKey& key, const std::optional<SharedBytes>& e) {
  to_client(out, c, core::to_client::TaskErred{key, e ? e->to_bytes() : Bytes{}});
}

}  // namespace zelkor::core::scheduler::out
