/*
 * Expands the family's member and codec macros for WorkerMessage.
 */
#include "core/wire/messages/worker_message.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(WorkerMessage)
ZELKOR_DEFINE_FAMILY_CODEC(WorkerMessage)

}  // namespace zelkor::core
