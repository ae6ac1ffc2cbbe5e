#pragma once
// A fresh ECDSA P-256 key and a self-signed certificate for the given
// subject alternative names, as PEM texts. The certificate alone serves a
// peer as its CA file.

#include <string>
#include <utility>
#include <vector>

#include "comm/comm_error.hpp"

namespace zelkor::comm::tls {

struct SelfSignedPems {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// Each name that is an IPv4 or IPv6 address as a whole becomes an address
// entry, any other ASCII text a DNS entry as written; a non-ASCII name
// fails. With no names the certificate has no extensions.
CommResult<SelfSignedPems> generate_self_signed_pems(std::vector<std::string> subject_alt_names);

}  // namespace zelkor::comm::tls
