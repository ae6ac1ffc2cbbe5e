#pragma once
// The public certificate authorities that "wss://" dials trust: the set the
// system's ca-certificates package distributes, built into the library so
// that nothing is read or fetched at run time.

#include <string_view>

namespace zelkor::comm::ws {

// Every anchor as PEM text, one certificate after another.
std::string_view public_roots_pem() noexcept;

}  // namespace zelkor::comm::ws
