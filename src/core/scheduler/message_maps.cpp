#include "core/scheduler/message_maps.hpp"

#include <iterator>
#include <utility>

namespace zelkor::core::scheduler {

bool MessageMaps::empty() const noexcept {
  for (const auto& [_, l] : client_messages)
    if (!l.empty()) return false;
  for (const auto& [_, l] : worker_messages)
    if (!l.empty()) return false;
  return true;
}

namespace {
template <class Map>
std::size_t count_in(const Map& map) noexcept {
  std::size_t n = 0;
  for (const auto& [_, l] : map) n += l.size();
  return n;
}
}  // namespace

std::size_t MessageMaps::worker_message_count() const noexcept { return count_in(worker_messages); }
std::size_t MessageMaps::client_message_count() const noexcept { return count_in(client_messages); }

namespace {
template <class Map>
void append_lists(Map& into, Map&& from) {
  // Most appends go into a map that holds nothing yet: it takes the other's
  // table whole instead of allocating one of its own.
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (auto& [peer, list] : from) {
    auto& dst = into[peer];
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      dst.insert(dst.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
}
}  // namespace

void MessageMaps::append(MessageMaps&& other) {
  append_lists(client_messages, std::move(other.client_messages));
  append_lists(worker_messages, std::move(other.worker_messages));
}

}  // namespace zelkor::core::scheduler
