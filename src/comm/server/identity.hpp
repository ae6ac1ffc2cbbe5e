#pragma once
// Who is on the other end of a connection. A connection is named by its
// first message (a worker's registration gives its address, a client's its
// id) and keeps that name: later messages that claim to come from another
// worker, register another identity, or report a disconnect (which only the
// server itself makes) are not passed on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::comm::server {

// The identity the first message registers, or nothing when it is not a
// registration.
std::optional<core::SharedText> registered_identity(const core::Message& first);

// Whether `first` is a client's registration.
bool registers_client(const core::Message& first);

// Why `message` may not come from `peer` ("TaskFinished names worker
// \"w2\""), or nothing when it may.
std::optional<std::string> foreign_sender(const core::Message& message, std::string_view peer);

// Removes the messages of `batch` that may not come from `peer`, with a
// warning on `log_target` for each; keeps the order of the rest.
void drop_foreign_messages(std::vector<core::Message>& batch, std::string_view peer,
                           std::string_view log_target);

}  // namespace zelkor::comm::server
