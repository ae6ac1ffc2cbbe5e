/*
 * Splits the text of a WebSocket address into host, port, request path and dial hosts. The parser
 * works on views into the caller's text and copies the pieces into the result at the end of each
 * step. It takes off the scheme first, since that settles the default port, then parts authority
 * from path, and last sifts the query, moving dial hosts out of it.
 */
#include "comm/ws/address.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::comm::ws {

namespace {

// An unsigned 16-bit decimal with an optional leading "+", or the reason it
// is not one (kInvalidArgument).
core::Result<std::uint16_t> parse_port(std::string_view text) {
  // Empty text is refused, so an address ending in "host:" fails instead of getting the default
  // port.
  if (text.empty()) return core::fail("cannot parse integer from empty string", core::ErrorCode::kInvalidArgument);
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return core::fail("invalid digit found in string", core::ErrorCode::kInvalidArgument);
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return core::fail("invalid digit found in string", core::ErrorCode::kInvalidArgument);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      too_large = true;
      // For "70000" the value reaches 70000 at the last digit and is capped; "70000x" is still
      // reported as an invalid digit, since the loop runs on.
      value = 65536;  // keeps the product bounded; digits are still checked
    }
  }
  if (too_large) return core::fail("number too large to fit in target type", core::ErrorCode::kInvalidArgument);
  return static_cast<std::uint16_t>(value);
}

// Appends one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty piece. The pieces are views, so the text must outlive
// them.
void split_into(std::string_view text, char sep, std::vector<std::string_view>& out) {
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

CommResult<WsAddress> parse_ws_address(std::string_view text) {
  WsAddress out;
  std::string_view rest = text;
  if (rest.starts_with("wss://")) {
    out.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }

  std::string_view authority = rest;
  std::string_view path = "/";
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }

  std::string_view host = authority;
  out.port = out.tls ? 443 : 80;
  // The last colon starts the port, so "[::1]:8080" gives the host "[::1]" and port 8080.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port_text = authority.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) {
      return comm_fail(
          CommError::io(fmt::format("invalid port {}: {}", core::quote_text(port_text), port.error().message)));
    }
    out.port = *port;
  }
  if (host.empty()) return comm_fail(CommError::io(fmt::format("address has empty host: {}", text)));
  out.host = std::string(host);

  auto question = path.find('?');
  if (question == std::string_view::npos) {
    out.path = std::string(path);
    return out;
  }
  std::vector<std::string_view> pairs;
  split_into(path.substr(question + 1), '&', pairs);
  std::string kept;
  for (auto pair : pairs) {
    // Drops empty pairs, as in "a&&b", and a dial host key that has no "=".
    if (pair.empty() || pair == kDialHostKey) continue;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kDialHostKey) {
      std::vector<std::string_view> hosts;
      split_into(pair.substr(eq + 1), ',', hosts);
      for (auto h : hosts) {
        // Hosts add up over repeated keys, in the order written; empty entries are skipped.
        if (!h.empty()) out.dial_hosts.emplace_back(h);
      }
      continue;
    }
    kept += kept.empty() ? "" : "&";
    kept += pair;
  }
  out.path = std::string(path.substr(0, question));
  // From "/p?a=1&__zelkor_dial_host=x&b=2" the path becomes "/p?a=1&b=2"; with nothing kept, the
  // "?" goes too.
  if (!kept.empty()) out.path += "?" + kept;
  return out;
}

}  // namespace zelkor::comm::ws
