/*
 * Turns OpenSSL's error queue and DER decoders into Result values. The two parsers report a failed
 * decode through openssl_failure, which empties the queue, so an error already reported cannot
 * show up as the cause of a later one.
 */
#include "comm/tls/openssl_support.hpp"

#include <openssl/err.h>

namespace zelkor::comm::tls {

std::string take_openssl_error(const char* fallback) {
  // ERR_get_error pops the oldest entry first, so looping until it returns 0 empties the queue and
  // leaves the newest code in `last`.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return buffer;
}

std::unexpected<core::Error> openssl_failure(const char* fallback) { return core::fail(take_openssl_error(fallback)); }

core::Result<X509Ptr> parse_certificate(const Der& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return openssl_failure("invalid certificate encoding");
  // d2i_X509 moves p past what it consumed: a 900-byte certificate in a 904-byte buffer leaves p
  // four bytes short of the end.
  if (p != der.data() + der.size()) return core::fail("trailing bytes after the certificate");
  return cert;
}

core::Result<PkeyPtr> parse_private_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  const long size = static_cast<long>(key.der.size());
  EVP_PKEY* raw = nullptr;
  switch (key.encoding) {
    case PrivateKeyDer::Encoding::Pkcs1Rsa: raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size); break;
    case PrivateKeyDer::Encoding::Sec1Ec: raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size); break;
    case PrivateKeyDer::Encoding::Pkcs8: raw = d2i_AutoPrivateKey(nullptr, &p, size); break;
  }
  if (raw == nullptr) return openssl_failure("invalid private key encoding");
  return PkeyPtr(raw);
}

}  // namespace zelkor::comm::tls
