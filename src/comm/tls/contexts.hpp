#pragma once
// Building blocks of the TLS configurations: the fixed protocol parameters,
// trust anchors, the role's own certificate and key, and the demand for
// client certificates. Each fails with the TLS library's text (kFailed); the
// caller puts its own prefix in front. Heavy (Asio SSL): included only by
// transport .cpp files.

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "comm/tls/tls_config.hpp"
#include "core/base/error.hpp"

namespace zelkor::comm::tls {

using SslContext = boost::asio::ssl::context;
using Built = core::Result<void>;

// A context for one side with TLS 1.2 and 1.3 only, the fixed cipher suites
// and key-exchange groups, and no ALPN.
core::Result<SslContext> new_context(SslContext::method method);

// Verifies the peer against exactly these anchors (none: nothing verifies).
Built trust_roots(SslContext& context, const std::vector<Der>& roots);

// Presents `chain` (end-entity first) with its key; fails when the chain is
// empty or the key does not belong to its first certificate.
Built use_identity(SslContext& context, const std::vector<Der>& chain, const PrivateKeyDer& key);

// A server context that asks every client for a certificate, refuses a
// client without one, and accepts only chains leading to `roots`.
Built demand_client_certs(SslContext& context, const std::vector<Der>& roots);

}  // namespace zelkor::comm::tls
