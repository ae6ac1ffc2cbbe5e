/*
 * Folds one compressed transfer into another so that both go out in one write. The lists are
 * appended in the same order throughout, which keeps the per-key records in step with the entries
 * and keys.
 */
#include "worker/transfer/transfers.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/base/arith.hpp"

namespace zelkor::worker::transfer {

namespace {

template <class T>
void move_append(std::vector<T>& into, std::vector<T>& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  // Moving the elements out leaves the source at its old size; this empties it.
  from.clear();
}

void append_precompressed(comm::PreCompressedReceiveData& into, comm::PreCompressedReceiveData& next) {
  move_append(into.containers, next.containers);
  move_append(into.key_logical_bytes, next.key_logical_bytes);
  move_append(into.key_wire_bytes, next.key_wire_bytes);
  move_append(into.key_codecs, next.key_codecs);
  move_append(into.key_ratios, next.key_ratios);
  into.logical_bytes = core::scheduler::sat_add(into.logical_bytes, next.logical_bytes);
  into.probe_bytes = core::scheduler::sat_add(into.probe_bytes, next.probe_bytes);
  // The window spans both: 10 to 20 joined with 15 to 40 gives 10 to 40.
  into.compress_start_ns = std::min(into.compress_start_ns, next.compress_start_ns);
  into.compress_end_ns = std::max(into.compress_end_ns, next.compress_end_ns);
}

}  // namespace

// The addresses are not compared: `into` keeps its own, so both must share a destination.
void append_transfer(CompressedTransfer& into, CompressedTransfer&& next) {
  // Moving a value keeps its buffers where they are, so containers that
  // lend from them stay valid.
  move_append(into.entries, next.entries);
  move_append(into.keys, next.keys);
  move_append(into.serialized_guards, next.serialized_guards);
  move_append(into.compressed_guards, next.compressed_guards);
  move_append(into.messages, next.messages);
  append_precompressed(into.precompressed, next.precompressed);
  into.enqueue_ns = std::min(into.enqueue_ns, next.enqueue_ns);
}

}  // namespace zelkor::worker::transfer
