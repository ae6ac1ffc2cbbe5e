/*
 * Compiles the special members and codec of WorkerDataMessage once, here.
 */
#include "core/wire/messages/peer_message.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(WorkerDataMessage)
ZELKOR_DEFINE_FAMILY_CODEC(WorkerDataMessage)

}  // namespace zelkor::core
