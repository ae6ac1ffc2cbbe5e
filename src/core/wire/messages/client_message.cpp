/*
 * Expands the family macros that define ClientMessage's members and its codec.
 */
#include "core/wire/messages/client_message.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(ClientMessage)
ZELKOR_DEFINE_FAMILY_CODEC(ClientMessage)

}  // namespace zelkor::core
