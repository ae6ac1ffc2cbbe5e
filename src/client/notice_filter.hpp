#pragma once
// The client's rule for the outcomes its scheduler reports: a notice for a
// key whose release the scheduler has not applied yet belongs to the run the
// client let go of, not to a later submission of the key, and is dropped.

#include "client/unapplied_releases.hpp"
#include "core/wire/messages/client_message.hpp"

namespace zelkor::client {

// Applies the rule to one notice, with the releases held: a ReleasesApplied
// advances the applied count; a key's in-memory notice, result or error
// whose release is pending is dropped (from a batch notice, its entry). False
// when nothing of the notice is left to file.
bool keep_notice(const UnappliedReleases::Held& releases, core::ClientMessage& notice);

}  // namespace zelkor::client
