/*
 * Reads PEM files or text into DER bytes and assembles them into one role's configuration.
 * next_section pulls one section at a time from a BIO; the key loader stops at the first key it
 * recognises, while the certificate loader runs to the end of the input. from_files combines the
 * two and hands back a configuration only when each given file has loaded. Whether key and chain
 * belong together is not checked here but when the contexts are built.
 */
#include "comm/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "comm/tls/openssl_support.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::comm::tls {

namespace {

CommResult<BioPtr> open_pem(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // errno is saved at once, since building the message may allocate and change it.
    const int error = errno;
    return comm_fail(CommError::io("open " + core::quote_text(path) + ": " + std::strerror(error)));
  }
  // With BIO_CLOSE the BIO owns the file and closes it when it is freed.
  return BioPtr(BIO_new_fp(file, BIO_CLOSE));
}

struct PemSection {
  std::string label;
  Der der;
};

// The next PEM section; nullopt at the end of the file; the library's text
// on a read or syntax error.
core::Result<std::optional<PemSection>> next_section(BIO* bio) {
  // The error code is inspected below, so a stale entry must not be taken for the result of this
  // read.
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) == 0) {
    unsigned long error = ERR_peek_last_error();
    // Finding no further BEGIN line is how PEM_read_bio reports the normal end of input. The entry
    // is cleared so that it does not linger as an error.
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return openssl_failure("read error");
  }
  // The name and the bytes are copied, since OpenSSL allocated the originals and they are freed
  // right after.
  PemSection section{name, Der(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return section;
}

// Labels must match exactly. An "ENCRYPTED PRIVATE KEY" section gives nullopt, so load_key_pem
// passes over it.
std::optional<PrivateKeyDer::Encoding> key_encoding(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return PrivateKeyDer::Encoding::Pkcs1Rsa;
  if (label == "PRIVATE KEY") return PrivateKeyDer::Encoding::Pkcs8;
  if (label == "EC PRIVATE KEY") return PrivateKeyDer::Encoding::Sec1Ec;
  return std::nullopt;
}

CommResult<PrivateKeyDer> load_key_pem(const std::string& path) {
  auto bio = open_pem(path);
  if (!bio) return comm_fail(bio.error());
  // Sections that are not keys are skipped, such as the "EC PARAMETERS" block that may precede an
  // EC key. Later keys in the file are not read.
  for (;;) {
    auto section = next_section(bio->get());
    if (!section) return comm_fail(CommError::io("parse key PEM: " + section.error().message));
    if (!*section) return comm_fail(CommError::io("no private key in PEM"));
    if (auto encoding = key_encoding((*section)->label)) return PrivateKeyDer{*encoding, std::move((*section)->der)};
  }
}

CommResult<std::vector<Der>> certificates_of(BIO* bio) {
  std::vector<Der> certs;
  for (;;) {
    auto section = next_section(bio);
    // A broken section fails the whole load; the certificates read before it are dropped, not
    // returned as a partial list.
    if (!section) return comm_fail(CommError::io("parse cert PEM: " + section.error().message));
    if (!*section) return certs;
    if ((*section)->label == "CERTIFICATE") certs.push_back(std::move((*section)->der));
  }
}

}  // namespace

CommResult<std::vector<Der>> load_cert_pem(const std::string& path) {
  auto bio = open_pem(path);
  if (!bio) return comm_fail(bio.error());
  return certificates_of(bio->get());
}

CommResult<std::vector<Der>> parse_cert_pem(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so `text` must stay alive until
  // certificates_of is done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return comm_fail(CommError::io("parse cert PEM: " + take_openssl_error("out of memory")));
  return certificates_of(bio.get());
}

CommResult<TlsConfig> TlsConfig::from_files(const std::optional<std::string>& cert_path,
                                            const std::optional<std::string>& key_path,
                                            const std::optional<std::string>& ca_path) {
  // Every file is read, in this order, before the config exists: GCC took
  // the config's optional chain for uninitialized on the early returns.
  std::optional<std::vector<Der>> chain;
  if (cert_path) {
    auto loaded = load_cert_pem(*cert_path);
    if (!loaded) return comm_fail(loaded.error());
    chain = std::move(*loaded);
  }
  std::shared_ptr<const PrivateKeyDer> key;
  if (key_path) {
    auto loaded = load_key_pem(*key_path);
    if (!loaded) return comm_fail(loaded.error());
    key = std::make_shared<const PrivateKeyDer>(std::move(*loaded));
  }
  std::shared_ptr<const std::vector<Der>> ca_roots;
  if (ca_path) {
    auto roots = load_cert_pem(*ca_path);
    if (!roots) return comm_fail(roots.error());
    for (const Der& der : *roots) {
      // The parsed certificate is thrown away and the DER bytes are kept; parsing here makes a bad
      // CA file fail at load time.
      auto anchor = parse_certificate(der);
      if (!anchor) return comm_fail(CommError::io("add CA cert: " + anchor.error().message));
    }
    ca_roots = std::make_shared<const std::vector<Der>>(std::move(*roots));
  }
  TlsConfig config;
  config.cert_chain = std::move(chain);
  config.key = std::move(key);
  // Without a CA file the default empty list stays in place, so ca_roots is not null and
  // build_contexts can dereference it.
  if (ca_roots) config.ca_roots = std::move(ca_roots);
  return config;
}

}  // namespace zelkor::comm::tls
