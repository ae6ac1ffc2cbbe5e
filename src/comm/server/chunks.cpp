/*
 * Splits a batch in two passes: the first only records the indices where a new chunk must begin,
 * the second moves the messages out by those indices, keeping their order.
 */
#include "comm/server/chunks.hpp"

#include <cstddef>
#include <iterator>
#include <utility>
#include <variant>

namespace zelkor::comm::server {

namespace {

bool is_graph_update(const core::Message& m) {
  const auto* to_scheduler = std::get_if<core::ToScheduler>(&m);
  return to_scheduler != nullptr &&
         std::holds_alternative<core::to_scheduler::UpdateGraph>(to_scheduler->msg);
}

}  // namespace

MessageChunks handler_message_chunks(std::vector<core::Message> batch) {
  MessageChunks chunks;
  if (batch.empty()) return chunks;
  // Where each chunk after the first begins.
  boost::container::small_vector<std::size_t, 4> starts;
  std::size_t chunk_start = 0;
  bool holds_graph = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool graph = is_graph_update(batch[i]);
    // Cuts before message i, so i opens the next chunk. 25 messages without graph updates give
    // starts 10 and 20, hence chunks of 10, 10 and 5; graph updates at 0 and 3 cut at 3.
    if (i - chunk_start >= kMaxChunkMessages || (graph && holds_graph)) {
      starts.push_back(i);
      chunk_start = i;
      holds_graph = false;
    }
    holds_graph = holds_graph || graph;
  }
  // Messages are large: the first chunk keeps the batch's own storage, and
  // only the later ones are moved out.
  chunks.resize(starts.size() + 1);
  for (std::size_t c = 0; c < starts.size(); ++c) {
    // A chunk ends where the next begins, the last one at the batch's end.
    const std::size_t end = c + 1 < starts.size() ? starts[c + 1] : batch.size();
    chunks[c + 1].assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(starts[c])),
                         std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // The tail now holds only moved-from messages, so it must go before the batch becomes the first
  // chunk.
  if (!starts.empty()) batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(starts.front()), batch.end());
  chunks.front() = std::move(batch);
  return chunks;
}

}  // namespace zelkor::comm::server
