#pragma once
// The settings a worker runs with, read from the environment when the worker
// is built and handed down as values. Every worker of a process shares them:
// the first worker's reading is kept for the life of the process.

#include "comm/server/accept_loop.hpp"
#include "core/worker/settings.hpp"
#include "worker/spill/spill_settings.hpp"
#include "worker/transfer/transfer_settings.hpp"

namespace zelkor::worker {

struct WorkerSettings {
  // The state machine's spill triggers.
  core::worker::SpillSettings state_spill;
  // Peer sends, with the network bandwidth override.
  transfer::TransferSettings transfer;
  // Spill writes and landed transfers, with the disk bandwidth override.
  spill::SpillSettings spill;
  // The peer listener's limits on a connection that has not yet sent its
  // first message: ZELKOR_HANDSHAKE_TIMEOUT, ZELKOR_FIRST_MESSAGE_LIMIT.
  comm::server::AcceptSettings accept;

  // The process's settings: the environment is read on the first call.
  static const WorkerSettings& from_env();
};

}  // namespace zelkor::worker
