#pragma once
// Choosing the transport of a role from an address and its TLS options. The
// scheme decides (exact, case-sensitive prefixes): "tls://" is TLS, "ws://"
// and "wss://" are WebSocket, anything else is a host and port for plain
// TCP. Options that do not fit the scheme are refused before anything is
// loaded. Nothing is bound, dialled or resolved here. TLS files with a
// ws:// or wss:// address set up mutual TLS inside the WebSocket stream.
// The refusals are texts the caller raises as ValueError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/comm.hpp"
#include "core/base/error.hpp"

namespace zelkor::comm {

struct TlsOptions {
  std::optional<std::string> cert;  // PEM certificate chain: the role's own
  std::optional<std::string> key;   // PEM private key of `cert`
  std::optional<std::string> ca_file;  // PEM CA certificates that verify the peer
  // Server name to present and verify instead of the address's host.
  std::optional<std::string> server_name_override;
  // A TLS server demands a client certificate and verifies it.
  bool require_client_cert = false;

  bool any_file() const noexcept { return cert || key || ca_file; }
  bool any_given() const noexcept { return any_file() || server_name_override; }
};

// The roles whose TLS rules differ: who listens, who dials, and the texts.
enum class Role { Scheduler, Worker, Client };

inline constexpr std::string_view kTlsPrefix = "tls://";

inline bool is_tls_address(std::string_view address) noexcept { return address.starts_with(kTlsPrefix); }
inline bool is_ws_address(std::string_view address) noexcept {
  return address.starts_with("ws://") || address.starts_with("wss://");
}

// A networked worker listens with the scheme it dials the scheduler with:
// nothing, or a refusal (kInvalidArgument). Only "tls://" counts; any
// other address (WebSocket ones too) is "tcp" here.
core::Result<void> check_listen_scheme(std::string_view scheduler_address, std::string_view listen_address);

// The transport, or a refusal (kInvalidArgument).
core::Result<std::shared_ptr<comm::Transport>> build_transport(std::string_view address, const TlsOptions& options);

// A role on an in-process channel has no TLS: any option given to it is
// refused (kInvalidArgument).
core::Result<void> check_in_process_tls(Role role, const TlsOptions& options);

// The transport of a role at `address`. A listening role (the scheduler, a
// worker) with a CA file demands its peers' certificates and verifies them;
// whatever `options.require_client_cert` says is replaced.
core::Result<std::shared_ptr<comm::Transport>> build_role_transport(Role role, std::string_view address,
                                                                    TlsOptions options);

// The scheduler's extra WebSocket listener: none (a null transport) without
// an address, where TLS options are refused; else a ws:// or wss:// address
// only, and TLS files make it demand its peers' certificates.
core::Result<std::shared_ptr<comm::Transport>> build_ws_listen_transport(const std::optional<std::string>& address,
                                                                         TlsOptions options);

}  // namespace zelkor::comm
