#pragma once
// The bound address of the process's (latest) scheduler, published when its
// connection server binds and shown by the reports that run on other threads.

#include <string>

namespace zelkor::scheduler {

// Replaces any earlier address.
void publish_listen_address(std::string address);

// The published address, or "unknown" while none is.
std::string published_listen_address();

}  // namespace zelkor::scheduler
