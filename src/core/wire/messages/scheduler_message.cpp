/*
 * Expands the family's member and codec macros for SchedulerMessage; serialize forwards to
 * wire_append.
 */
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(SchedulerMessage)
ZELKOR_DEFINE_FAMILY_CODEC(SchedulerMessage)

void SchedulerMessage::serialize(Bytes& out) const { wire_append(out, *this); }

}  // namespace zelkor::core
