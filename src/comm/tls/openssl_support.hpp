#pragma once
// Owning handles of OpenSSL objects and the library's error texts. Included
// only by the TLS .cpp files.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "comm/tls/tls_config.hpp"
#include "core/base/error.hpp"

namespace zelkor::comm::tls {

struct OpenSslFree {
  void operator()(BIO* p) const noexcept { BIO_free_all(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslFree>;

// The text of the newest error on this thread's OpenSSL error queue (or
// `fallback` when it is empty); the queue is cleared.
std::string take_openssl_error(const char* fallback = "unknown error");

// That text as a failure (kFailed).
std::unexpected<core::Error> openssl_failure(const char* fallback);

// The certificate or key of DER bytes, or the library's text.
core::Result<X509Ptr> parse_certificate(const Der& der);
core::Result<PkeyPtr> parse_private_key(const PrivateKeyDer& key);

}  // namespace zelkor::comm::tls
