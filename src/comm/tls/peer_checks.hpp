#pragma once
// What a client side checks of the server it dials, shared by every TLS
// layer that dials: the name the certificate must be valid for, and the text
// of a failed handshake. Takes OpenSSL's SSL handle: included only by the
// transports' .cpp files.

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "comm/comm_error.hpp"

namespace zelkor::comm::tls {

// The server name of an outgoing handshake: a DNS name, or an IPv4 or IPv6
// address the certificate must carry as an address entry.
struct ServerName {
  std::string text;
  bool is_dns = false;
};

// "invalid server name <quoted name>: invalid dns name" when `name` is
// neither a DNS name nor an address.
CommResult<ServerName> server_name_of(std::string_view name);

// Restricts the certificate check to the server name: DNS names against
// DNS entries only (never the subject's common name), addresses against
// address entries; a DNS name is also sent as SNI. False when OpenSSL refuses
// the name.
bool expect_server_name(SSL* ssl, const ServerName& name);

// What a failed handshake says: the peer's early end, the reason a
// certificate was refused, or the library's text.
std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl);

// Whether `name` is a syntactically valid DNS host name (an all-numeric
// last label is not: that is an address).
bool is_dns_name(std::string_view name);

}  // namespace zelkor::comm::tls
