#pragma once
// Cutting a received batch into the chunks the batch handler takes one at a
// time: at most kMaxChunkMessages each, and never two graph updates in one, so
// a large submission does not hold the loop while other peers wait.

#include <cstddef>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/wire/messages/message.hpp"

namespace zelkor::comm::server {

inline constexpr std::size_t kMaxChunkMessages = 10;

// A batch is most often one chunk: held inline, with no allocation.
using MessageChunks = boost::container::small_vector<std::vector<core::Message>, 1>;

// Consumes the batch; order is kept across and within chunks. An empty batch
// gives no chunks.
MessageChunks handler_message_chunks(std::vector<core::Message> batch);

}  // namespace zelkor::comm::server
