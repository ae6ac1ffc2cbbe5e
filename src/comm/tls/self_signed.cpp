/*
 * Builds a key and a certificate signed by that same key, and returns both as PEM text. generate
 * makes the key first, because the serial number is a hash of its public point, then fills in the
 * certificate, signs it and writes both out through a memory BIO. Failures travel as core errors
 * up to the public function, which adds its prefix. OpenSSL objects sit in owning pointers, so an
 * early return frees them, and ownership is given up just where OpenSSL takes it over.
 */
#include "comm/tls/self_signed.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "comm/tls/openssl_support.hpp"

namespace zelkor::comm::tls {

namespace {

constexpr const char* kCommonName = "zelkor self-signed certificate";

using Fail = std::unexpected<core::Error>;

struct Free {
  // Integers, times and octet strings are all ASN1_STRING underneath.
  void operator()(ASN1_STRING* p) const noexcept { ASN1_STRING_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
  // Frees the list together with the entries in it, so an entry must not keep a second owner once
  // it has been pushed.
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const noexcept { GENERAL_NAME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The address bytes of a name that is an IP address as a whole.
std::optional<std::vector<unsigned char>> address_bytes(const std::string& name) {
  boost::system::error_code ec;
  // IPv4 gives 4 bytes and IPv6 gives 16; the length of an address entry is what tells the two
  // apart in the certificate.
  auto v4 = boost::asio::ip::make_address_v4(name, ec);
  if (!ec) {
    auto b = v4.to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto v6 = boost::asio::ip::make_address_v6(name, ec);
  // An address entry has no room for a zone, so "fe80::1%1" is not treated as an address and
  // alt_name writes it as a DNS entry. The search for '%' also catches a zone that parses to 0.
  if (!ec && v6.scope_id() == 0 && name.find('%') == std::string::npos) {
    auto b = v6.to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  return std::nullopt;
}

core::Result<Owned<GENERAL_NAME>> alt_name(const std::string& name) {
  Owned<GENERAL_NAME> entry(GENERAL_NAME_new());
  if (!entry) return openssl_failure("out of memory");
  Owned<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  if (!value) return openssl_failure("out of memory");
  if (auto bytes = address_bytes(name)) {
    if (ASN1_OCTET_STRING_set(value.get(), bytes->data(), static_cast<int>(bytes->size())) != 1) {
      return openssl_failure("out of memory");
    }
    // The set0 call takes over the value, hence release(): from here on, freeing the entry frees
    // the value too.
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, value.release());
    return entry;
  }
  // Iterating as unsigned char keeps the comparison right where plain char is signed and bytes
  // from 0x80 up would be negative.
  for (unsigned char c : name) {
    if (c >= 0x80) return core::fail("subject alternative name is not ASCII: " + name);
  }
  // An IA5String with the name exactly as given.
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
    // Also reached when the allocation itself failed; freeing null does nothing.
    ASN1_IA5STRING_free(dns);
    return openssl_failure("out of memory");
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
  return entry;
}

// The first 20 bytes of the SHA-256 of the uncompressed public point, top
// bit cleared so the integer is positive.
core::Result<Owned<ASN1_INTEGER>> serial_of(EVP_PKEY* key) {
  // An uncompressed P-256 point is one format byte plus two 32-byte coordinates, 65 in all. A
  // compressed point has 33 bytes and would fail the length check below.
  unsigned char point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1 ||
      length != sizeof point) {
    return openssl_failure("cannot read the public key");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, length, digest);
  // Also keeps the encoded serial within the 20 octets RFC 5280 allows: a first byte of 0xff
  // becomes 0x7f, where leaving it would make DER put a zero byte in front, 21 in all.
  digest[0] &= 0x7f;
  Owned<BIGNUM> number(BN_bin2bn(digest, 20, nullptr));
  if (!number) return openssl_failure("out of memory");
  Owned<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial) return openssl_failure("out of memory");
  return serial;
}

// Runs a PEM writer against a memory BIO. The void pointer lets the same function serve
// certificates and keys; each lambda casts back to the type that its caller passes as `object`.
core::Result<std::string> pem_text(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return openssl_failure("cannot write PEM");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(length));
}

core::Result<SelfSignedPems> generate(const std::vector<std::string>& names) {
  // Drops errors left on this thread by earlier calls, so a failure below is reported with its own
  // text.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("key generation failed");
  // Uncompressed points, as the serial number and the key document expect.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
    return openssl_failure("cannot set the point format");
  }

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return openssl_failure("out of memory");
  auto serial = serial_of(key.get());
  if (!serial) return Fail(std::move(serial.error()));
  if (X509_set_serialNumber(cert.get(), serial->get()) != 1) return openssl_failure("cannot set the serial number");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject has to be complete before it is copied as issuer; equal names are what mark the
  // certificate as self-issued.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return openssl_failure("cannot set the names");
  }

  // RFC 5280: UTCTime up to 2049, GeneralizedTime from 2050.
  Owned<ASN1_TIME> not_before(ASN1_TIME_new());
  Owned<ASN1_TIME> not_after(ASN1_TIME_new());
  // The X509 variant picks the encoding from the year: 1975 is stored as the UTCTime
  // 750101000000Z, and 4096 stays a GeneralizedTime with four digits.
  if (!not_before || !not_after || ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 || X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
    return openssl_failure("cannot set the validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return openssl_failure("cannot set the public key");

  // The extension's list must hold at least one entry, so with no names it is left out instead of
  // being written empty.
  if (!names.empty()) {
    Owned<GENERAL_NAMES> entries(GENERAL_NAMES_new());
    if (!entries) return openssl_failure("out of memory");
    for (const std::string& name : names) {
      auto entry = alt_name(name);
      if (!entry) return Fail(std::move(entry.error()));
      if (sk_GENERAL_NAME_push(entries.get(), entry->get()) == 0) return openssl_failure("out of memory");
      // The list owns the entry only once the push has succeeded. Releasing earlier would leak it
      // on failure, and not releasing would free it twice.
      entry->release();
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, entries.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return openssl_failure("cannot add the subject alternative names");
    }
  }
  // Signing comes after the last field is set, because the signature covers them all. X509_sign
  // returns the signature's size, so 0 is the failure value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return openssl_failure("signing failed");

  auto cert_pem = pem_text([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  if (!cert_pem) return Fail(std::move(cert_pem.error()));
  auto key_pem = pem_text(
      [](BIO* b, void* k) {
        // No cipher and no passphrase: the key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (!key_pem) return Fail(std::move(key_pem.error()));
  return SelfSignedPems{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

CommResult<SelfSignedPems> generate_self_signed_pems(std::vector<std::string> subject_alt_names) {
  auto pems = generate(subject_alt_names);
  if (!pems) return comm_fail(CommError::io("certificate generator: " + pems.error().message));
  return std::move(*pems);
}

}  // namespace zelkor::comm::tls
