/*
 * Compiles the special members and codec of SchedulerQueryResponse once, here.
 */
#include "core/wire/messages/query_response.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(SchedulerQueryResponse)
ZELKOR_DEFINE_FAMILY_CODEC(SchedulerQueryResponse)

}  // namespace zelkor::core
