#pragma once
// Injected sending delays that imitate slow networks, read once per process:
// ZELKOR_COMM_LATENCY_MS (every send of every connection) and
// ZELKOR_PEER_LATENCY_MS (only transfers between workers).

#include <chrono>
#include <optional>
#include <string_view>

namespace zelkor::comm {

using Latency = std::optional<std::chrono::nanoseconds>;

// "250ms", "1.5s", "20" (milliseconds), blanks around value and unit allowed;
// nothing for values that are not positive finite numbers of seconds.
Latency parse_latency_ms(std::string_view text);

Latency comm_latency();
Latency peer_latency();

}  // namespace zelkor::comm
