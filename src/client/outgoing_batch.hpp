#pragma once
// How the send task turns the outgoing queue into batches. Consecutive small
// graph updates of one client merge into one update, consecutive key
// releases of one client into one release, each within its limits; order is
// kept everywhere, and a message that does not fit starts the next batch.
// Pure functions over the batch being assembled.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/wire/messages/message.hpp"

namespace zelkor::client {

// Most tasks and most keys one merged graph update carries.
inline constexpr std::size_t kMaxMergedGraphSize = 1000;
// Most keys one batch releases.
inline constexpr std::size_t kMaxReleasedKeysPerBatch = 1000;
// Most entries of a batch that is not a graph update.
inline constexpr std::size_t kMaxBatchEntries = 100;

// A graph update to the scheduler with neither group nor group metadata and
// 1 to kMaxMergedGraphSize tasks or keys (the larger of the two counts).
bool is_small_graph_update(const core::Message& message);

// Adds one message to the batch, merging where the rules allow, and returns
// what must wait for the next batch, if anything:
// - a small graph update extends the batch's last entry when that is an
//   ungrouped graph update of the same client with room for it, and is
//   returned when that entry is an ungrouped graph update of another client
//   or without room; after anything else it is appended;
// - a key release without keys is dropped; otherwise its keys fill the
//   batch's release budget (`released_keys`, the keys released so far in
//   this batch), extending the last entry when it is a release of the same
//   client, and the keys past the budget come back as a release of their own;
// - anything else is appended as it is.
std::optional<core::Message> push_client_send_message(std::vector<core::Message>& batch, core::Message message,
                                                      std::size_t& released_keys);

// Assembles one batch from `first` and what `take_now` yields without
// waiting (nothing once the queue is empty). A batch is either one graph
// update (small ones of one client merged up to the limits) or up to
// kMaxBatchEntries other entries; a graph update always starts a batch. The
// message that must open the next batch is left in `carry`. The batch may be
// empty (a release without keys and nothing after it).
std::vector<core::Message> assemble_send_batch(core::Message first,
                                               const std::function<std::optional<core::Message>()>& take_now,
                                               std::optional<core::Message>& carry);

// Most batches one write carries.
inline constexpr std::size_t kMaxBatchesPerWrite = 16;

// The batches of one write: assemble_send_batch from `first`, then from the
// carried message or what `take_now` yields without waiting, while batches
// come and the write holds fewer than kMaxBatchesPerWrite batches and fewer
// than kMaxMergedGraphSize entries (a graph update's size, a release's keys,
// 1 for any other message), so a large graph update still leaves on its own.
// Empty batches are left out; the message that must open the next write is
// left in `carry`.
std::vector<std::vector<core::Message>> assemble_send_batches(
    core::Message first, const std::function<std::optional<core::Message>()>& take_now,
    std::optional<core::Message>& carry);

}  // namespace zelkor::client
