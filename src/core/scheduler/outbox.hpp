#pragma once
// Builders for the messages the scheduler state appends to its outgoing maps.

#include <vector>

#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler::out {

// A peer's list usually takes several messages per operation: starting it
// with room for a few saves regrowing (and moving) it one message at a time.
template <class List, class Message>
void append_to(List& list, Message&& msg) {
  if (list.capacity() == 0) list.reserve(4);
  list.push_back(std::forward<Message>(msg));
}
inline void to_worker(WorkerMessages& out, const WorkerAddress& w, WorkerMessage msg) {
  append_to(out[w], std::move(msg));
}
inline void to_client(ClientMessages& out, const ClientId& c, ClientMessage msg) { append_to(out[c], std::move(msg)); }

inline void send_data(WorkerMessages& out, const WorkerAddress& holder, std::vector<TaskKey> keys,
                      const WorkerAddress& to) {
  to_worker(out, holder, WorkerMessage(core::to_worker::SendData{std::move(keys), to}));
}
inline void cancel_compute(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key) {
  to_worker(out, w, WorkerMessage(core::to_worker::CancelCompute{key}));
}
// One-key lists are filled directly: a braced list would copy the key twice.
inline std::vector<TaskKey> one_key(const TaskKey& key) {
  std::vector<TaskKey> keys;
  keys.reserve(1);
  keys.push_back(key);
  return keys;
}

inline void free_keys(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key) {
  to_worker(out, w, WorkerMessage(core::to_worker::FreeKeys{one_key(key)}));
}
inline void get_data(WorkerMessages& out, const WorkerAddress& w, const TaskKey& key, const ClientId& client) {
  to_worker(out, w, WorkerMessage(core::to_worker::GetData{one_key(key), client}));
}

inline void key_in_memory(ClientMessages& out, const ClientId& c, const TaskKey& key) {
  to_client(out, c, ClientMessage(core::to_client::KeyInMemory{key}));
}
inline void task_erred(ClientMessages& out, const ClientId& c, const TaskKey& key, const std::optional<SharedBytes>& e) {
  to_client(out, c, ClientMessage(core::to_client::TaskErred{key, e ? e->to_bytes() : Bytes{}}));
}

}  // namespace zelkor::core::scheduler::out
