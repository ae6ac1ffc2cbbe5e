#pragma once
// Process-wide numbering shared by every client of the process: client
// numbers, and the ids of queries, restarts and expression submissions, so
// an id is unique within the process and not only within one client. Each
// counter starts at 0 and hands out its old value.
//
// Client numbers name clients to the scheduler ("client-" + number) and make
// their default keys, so they must also differ between processes connected
// to one scheduler: each process adds its counter to a random base, a
// multiple of 10000 drawn once per process (again in a forked child).
//
// Also the telemetry-forwarder claim: at most one open client of the process
// runs the forwarder of client telemetry.

#include <cstdint>

namespace zelkor::client {

std::uint64_t next_client_number() noexcept;
std::uint64_t next_query_id() noexcept;
std::uint64_t next_restart_id() noexcept;
std::uint64_t next_submission_id() noexcept;

// One compare-and-set from clear to set: true when the caller now owns the
// forwarder.
bool claim_telemetry_forwarder() noexcept;
// Clears the claim; only its owner calls this.
void release_telemetry_forwarder() noexcept;
// Whether some client of the process runs the forwarder now.
bool telemetry_forwarder_claimed() noexcept;

}  // namespace zelkor::client
