/*
 * Prepares OpenSSL contexts for TLS 1.2 and 1.3 from DER certificates and keys. new_context fixes
 * the protocol parameters and leaves peer verification off; the other functions then add to that
 * context. Peer certificates are enforced only after trust_roots or demand_client_certs has run,
 * and as each installs its own store and verify mode, the later call replaces the earlier one's. A
 * failed step can leave the context partly set up.
 */
#include "comm/tls/contexts.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "comm/tls/openssl_support.hpp"

namespace zelkor::comm::tls {

namespace {

// OpenSSL configures TLS 1.3 suites apart from the older ciphers, hence two lists and two calls in
// new_context.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Parses each root into a new store. The store takes its own reference to a certificate, so the
// parsed copy may be freed at the end of each round.
core::Result<StorePtr> store_of(const std::vector<Der>& roots) {
  StorePtr store(X509_STORE_new());
  if (!store) return openssl_failure("cannot create a certificate store");
  for (const Der& der : roots) {
    auto cert = parse_certificate(der);
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (X509_STORE_add_cert(store.get(), cert->get()) != 1) {
      // The same anchor twice is harmless.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return openssl_failure("cannot add a trust anchor");
      // The error queue outlives this call, so the ignored duplicate has to be cleared or a later
      // failure could be reported with its reason.
      ERR_clear_error();
    }
  }
  return store;
}

}  // namespace

core::Result<SslContext> new_context(SslContext::method method) {
  // The queue is per thread and may hold errors of earlier calls, which would otherwise mix with
  // those raised here.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(method == SslContext::tls_server ? TLS_server_method() : TLS_client_method());
  if (raw == nullptr) return openssl_failure("cannot create a TLS context");
  // The wrapper owns the raw context from here on, so the failure return below needs no explicit
  // free.
  SslContext context(raw);
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return openssl_failure("protocol parameters refused");
  }
  // Makes the order of the server's own lists decide, rather than the client's.
  if (method == SslContext::tls_server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return context;
}

Built trust_roots(SslContext& context, const std::vector<Der>& roots) {
  auto store = store_of(roots);
  if (!store) return std::unexpected(std::move(store.error()));
  // The context takes over the store and frees the one it held, so ownership is released only at
  // this point, after everything that can fail.
  SSL_CTX_set_cert_store(context.native_handle(), store->release());
  SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, nullptr);
  return {};
}

Built use_identity(SslContext& context, const std::vector<Der>& chain, const PrivateKeyDer& key) {
  ERR_clear_error();
  // Has to come before chain.front(), which is undefined on an empty vector.
  if (chain.empty()) return core::fail("no certificate in the chain");
  SSL_CTX* ctx = context.native_handle();
  auto leaf = parse_certificate(chain.front());
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1) return openssl_failure("certificate refused");
  // Works on the certificate just selected, so it follows that call. Without it, a second use of
  // the same context would append its links to the earlier ones.
  SSL_CTX_clear_chain_certs(ctx);
  // Index 0 is the leaf, already installed; a chain of three adds entries 1 and 2 in order. The
  // context takes its own reference to each link.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto link = parse_certificate(chain[i]);
    if (!link) return std::unexpected(std::move(link.error()));
    if (SSL_CTX_add1_chain_cert(ctx, link->get()) != 1) return openssl_failure("chain certificate refused");
  }
  auto pkey = parse_private_key(key);
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  if (SSL_CTX_use_PrivateKey(ctx, pkey->get()) != 1) return openssl_failure("private key refused");
  // Catches a key that parses but belongs to another certificate now, instead of at the first
  // handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) return openssl_failure("private key does not match the certificate");
  return {};
}

Built demand_client_certs(SslContext& context, const std::vector<Der>& roots) {
  if (roots.empty()) return core::fail("no root certificates to verify clients against");
  auto store = store_of(roots);
  if (!store) return std::unexpected(std::move(store.error()));
  SSL_CTX* ctx = context.native_handle();
  // This stack has no owning wrapper, so each return before it is handed to the context must free
  // it along with its names.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names == nullptr) return openssl_failure("cannot list the client CA names");
  for (const Der& der : roots) {
    auto cert = parse_certificate(der);
    if (!cert) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return std::unexpected(std::move(cert.error()));
    }
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert->get()));
    // The name is a copy because the certificate is freed at the end of the round. If the push
    // fails the stack does not own that copy, so it is freed separately; freeing a null name does
    // nothing.
    if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
      X509_NAME_free(name);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return openssl_failure("cannot list the client CA names");
    }
  }
  // Takes ownership of the names. They are sent to clients as a hint for choosing a certificate;
  // verification itself uses the store set next.
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_cert_store(ctx, store->release());
  // On a server, SSL_VERIFY_PEER alone asks for a certificate but accepts a client that sends
  // none; the second flag makes that handshake fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace zelkor::comm::tls
