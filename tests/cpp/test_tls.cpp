// TLS material (PEM loading, generated self-signed certificates) and the TLS
// transport's own behaviour: server names, client-only transports, and
// handshakes that fail without harming the listener.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "async_test_support.hpp"
#include "comm/tls/peer_checks.hpp"
#include "comm/tls/self_signed.hpp"
#include "comm/tls/tls_config.hpp"
#include "comm/tls/tls_transport.hpp"
#include "sample_messages.hpp"
#include "tls_material.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::tls;
using runtime::Async;
using test::run_bounded;
using test::TempDir;
using test::TlsFiles;
using test::write_material;
using test::write_text;
namespace asio = boost::asio;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse_pem_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(cert);
}

// The subject alternative names as "DNS:<name>" or "IP:<address>".
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(name->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string error_text(const CommResult<TlsConfig>& r) { return r ? "ok" : r.error().text(); }

// A certificate for 127.0.0.1 whose validity ended long ago.
std::pair<std::string, std::string> expired_material() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "20010101000000Z");
  X509_set_pubkey(cert, key);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  std::string cert_pem(data, static_cast<std::size_t>(BIO_get_mem_data(c, &data)));
  cert_pem.assign(data, static_cast<std::size_t>(BIO_get_mem_data(c, &data)));
  std::string key_pem;
  key_pem.assign(data, static_cast<std::size_t>(BIO_get_mem_data(k, &data)));
  BIO_free(c);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

}  // namespace

TEST(TlsMaterial, GeneratedCertificateCarriesTheNamesInOrderAndAPkcs8Key) {
  auto pems = generate_self_signed_pems({"localhost", "127.0.0.1", "::1", "", "localhost"});
  ASSERT_TRUE(pems) << pems.error().to_text();
  auto cert = parse_pem_cert(pems->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(alt_names(cert.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes", "DNS:", "DNS:localhost"}));
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);

  // The key is a 138-byte PKCS#8 document whose public half is the
  // certificate's.
  EXPECT_TRUE(pems->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(pems->key_pem.data(), static_cast<int>(pems->key_pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &length), 1);
  EXPECT_EQ(length, 138);
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, length);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
}

TEST(TlsMaterial, GeneratorEdgeCases) {
  auto none = generate_self_signed_pems({});
  ASSERT_TRUE(none);
  EXPECT_EQ(X509_get_ext_count(parse_pem_cert(none->cert_pem).get()), 0);

  auto non_ascii = generate_self_signed_pems({"caf\xc3\xa9.example"});
  ASSERT_FALSE(non_ascii);
  EXPECT_EQ(non_ascii.error().kind(), CommError::Kind::Io);
  EXPECT_TRUE(non_ascii.error().text().starts_with("certificate generator: ")) << non_ascii.error().text();

  // Fresh keys each time, hence fresh serial numbers (positive ones).
  auto a = parse_pem_cert(generate_self_signed_pems({"x"})->cert_pem);
  auto b = parse_pem_cert(generate_self_signed_pems({"x"})->cert_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(a.get())), V_ASN1_INTEGER);
}

TEST(TlsMaterial, LoadingFromFilesAndItsFailures) {
  TempDir dir;
  TlsFiles files = write_material(dir, "a");
  const std::string cert_pem = [&] {
    std::ifstream in(files.cert);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string key_pem = [&] {
    std::ifstream in(files.key);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string certs_only = write_text(dir.path() / "certs_only.pem", cert_pem + cert_pem);
  const std::string cert_then_key = write_text(dir.path() / "both.pem", "junk line\n" + cert_pem + key_pem);
  const std::string bad_base64 =
      write_text(dir.path() / "bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string not_der =
      write_text(dir.path() / "notder.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");

  auto full = TlsConfig::from_files(files.cert, cert_then_key, certs_only);
  ASSERT_TRUE(full) << full.error().to_text();
  EXPECT_EQ(full->cert_chain->size(), 1u);
  EXPECT_EQ(full->key->encoding, PrivateKeyDer::Encoding::Pkcs8);
  EXPECT_EQ(full->ca_roots->size(), 2u);
  EXPECT_FALSE(full->require_client_cert);
  EXPECT_FALSE(full->skip_server_verification);

  auto nothing = TlsConfig::from_files({}, {}, {});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->cert_chain);
  EXPECT_FALSE(nothing->key);
  EXPECT_TRUE(nothing->ca_roots->empty());

  struct Case {
    std::optional<std::string> cert, key, ca;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {missing, {}, {}, "open \"" + missing + "\": No such file or directory"},
      {{}, missing, {}, "open \"" + missing + "\": "},
      {{}, {}, missing, "open \"" + missing + "\": "},
      {{}, certs_only, {}, "no private key in PEM"},
      {bad_base64, {}, {}, "parse cert PEM: "},
      {{}, bad_base64, {}, "parse key PEM: "},
      {{}, {}, not_der, "add CA cert: "},
  };
  for (const auto& c : cases) {
    auto r = TlsConfig::from_files(c.cert, c.key, c.ca);
    ASSERT_FALSE(r) << c.expected_prefix;
    EXPECT_EQ(r.error().kind(), CommError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with(c.expected_prefix)) << r.error().text();
  }
  EXPECT_EQ(error_text(TlsConfig::from_files({}, certs_only, {})), "no private key in PEM");

  // A file without certificates is an empty chain, refused only when the
  // server configuration is built.
  const std::string empty = write_text(dir.path() / "empty.pem", "");
  auto empty_chain = TlsConfig::from_files(empty, files.key, {});
  ASSERT_TRUE(empty_chain);
  EXPECT_TRUE(empty_chain->cert_chain->empty());
  auto refused = TlsTransport::create(*empty_chain, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("server config: ")) << refused.error().text();
}

TEST(TlsTransport, ConfigurationFailures) {
  TempDir dir;
  TlsFiles a = write_material(dir, "a");
  TlsFiles b = write_material(dir, "b");
  struct Case {
    std::optional<std::string> cert, key, ca;
    bool require_client_cert;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {a.cert, {}, {}, false, "TlsConfig.cert and .key must be set together"},
      {{}, a.key, a.cert, false, "TlsConfig.cert and .key must be set together"},
      {a.cert, a.key, {}, true, "client verifier: "},
      {a.cert, b.key, a.cert, false, "server config: "},
  };
  for (const auto& c : cases) {
    auto config = TlsConfig::from_files(c.cert, c.key, c.ca);
    ASSERT_TRUE(config);
    config->require_client_cert = c.require_client_cert;
    auto t = TlsTransport::create(*config, {});
    ASSERT_FALSE(t) << c.expected_prefix;
    EXPECT_EQ(t.error().kind(), CommError::Kind::Io);
    EXPECT_TRUE(t.error().text().starts_with(c.expected_prefix)) << t.error().text();
  }
  // Without cert and key, asking for client certificates changes nothing.
  auto client_only = TlsConfig::from_files({}, {}, a.cert);
  client_only->require_client_cert = true;
  EXPECT_TRUE(TlsTransport::create(*client_only, {}));
}

TEST(TlsTransport, ServerNames) {
  EXPECT_TRUE(is_dns_name("localhost"));
  EXPECT_TRUE(is_dns_name("a-b.example.com."));
  EXPECT_TRUE(is_dns_name("x_y.internal"));
  EXPECT_FALSE(is_dns_name("127.0.0.1"));
  EXPECT_FALSE(is_dns_name("[::1]"));
  EXPECT_FALSE(is_dns_name("-bad.example"));
  EXPECT_FALSE(is_dns_name("a..b"));
  EXPECT_FALSE(is_dns_name(""));
  EXPECT_FALSE(is_dns_name(std::string(64, 'a')));
}

TEST(TlsTransport, AddressesAndRefusalsBeforeAnyNetworkActivity) {
  TempDir dir;
  TlsFiles a = write_material(dir, "a");
  run_bounded([](TlsFiles a) -> Async<void> {
    auto both = test::tls_transport(a.cert, a.key, a.cert);
    EXPECT_EQ(both->new_address(), "tls://127.0.0.1:0");
    auto listener = co_await both->listen(both->new_address());
    CO_ASSERT_TRUE(listener);
    const std::string address((*listener)->address());
    EXPECT_TRUE(address.starts_with("tls://127.0.0.1:")) << address;
    EXPECT_NE(address, "tls://127.0.0.1:0");

    auto client_only = test::tls_transport({}, {}, a.cert);
    auto refused = co_await client_only->listen("tls://127.0.0.1:0");
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error(), CommError::io("TlsTransport is client-only (no cert/key)"));

    auto no_port = co_await client_only->connect("tls://some-host");
    CO_ASSERT_TRUE(!no_port);
    EXPECT_EQ(no_port.error(), CommError::io("address missing port: some-host"));
    auto bracketed = co_await client_only->connect("tls://[::1]:9");
    CO_ASSERT_TRUE(!bracketed);
    EXPECT_EQ(bracketed.error(), CommError::io("invalid server name \"[::1]\": invalid dns name"));
  }(a));
}

namespace {

// Dials `address` with `client`, and takes the next connection of
// `listener`; both outcomes are returned.
struct Attempt {
  CommResult<std::unique_ptr<Comm>> dialled;
  CommResult<std::unique_ptr<Comm>> accepted;
};

Async<Attempt> attempt(TlsTransport& client, Listener& listener, std::string address) {
  std::optional<CommResult<std::unique_ptr<Comm>>> accepted;
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, [](Listener& l, std::optional<CommResult<std::unique_ptr<Comm>>>& out) -> Async<void> {
    out.emplace(co_await l.accept());
  }(listener, accepted));
  auto dialled = co_await client.connect(std::move(address));
  while (!accepted) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  co_return Attempt{std::move(dialled), std::move(*accepted)};
}

// One message each way proves the pair is usable.
Async<bool> exchange(Comm& a, Comm& b) {
  auto m = test::one_of_each_family().front();
  if (!co_await a.send(m)) co_return false;
  auto got = co_await b.recv();
  if (!got) co_return false;
  if (!co_await b.send(m)) co_return false;
  co_return bool(co_await a.recv());
}

}  // namespace

TEST(TlsTransport, VerificationChecksTheAnchorAndTheNameKind) {
  TempDir dir;
  TlsFiles server = write_material(dir, "server", {"localhost"});
  TlsFiles other = write_material(dir, "other");
  run_bounded([](TlsFiles server, TlsFiles other) -> Async<void> {
    auto serving = test::tls_transport(server.cert, server.key, {});
    auto listener = co_await serving->listen("tls://127.0.0.1:0");
    CO_ASSERT_TRUE(listener);
    const std::string port((*listener)->address().substr(std::string("tls://127.0.0.1:").size()));

    // The certificate names localhost only: dialling by address needs an
    // address entry, so it is refused; by name it is accepted.
    auto trusting = test::tls_transport({}, {}, server.cert);
    auto by_ip = co_await attempt(*trusting, **listener, "tls://127.0.0.1:" + port);
    CO_ASSERT_TRUE(!by_ip.dialled);
    EXPECT_TRUE(by_ip.dialled.error().text().starts_with("TLS handshake: ")) << by_ip.dialled.error().text();
    EXPECT_TRUE(!by_ip.accepted);

    auto by_name = co_await attempt(*trusting, **listener, "tls://localhost:" + port);
    CO_ASSERT_TRUE(by_name.dialled && by_name.accepted);
    EXPECT_TRUE(co_await exchange(**by_name.dialled, **by_name.accepted));

    // The override replaces the host as the name checked.
    auto overriding = test::tls_transport({}, {}, server.cert, false, "localhost");
    auto overridden = co_await attempt(*overriding, **listener, "tls://127.0.0.1:" + port);
    EXPECT_TRUE(overridden.dialled && overridden.accepted);

    // An anchor that did not sign the server's certificate, and no anchor.
    auto wrong_ca = test::tls_transport({}, {}, other.cert);
    auto wrong = co_await attempt(*wrong_ca, **listener, "tls://localhost:" + port);
    CO_ASSERT_TRUE(!wrong.dialled);
    EXPECT_TRUE(wrong.dialled.error().text().starts_with("TLS handshake: ")) << wrong.dialled.error().text();
    EXPECT_TRUE(wrong.accepted.error().text().starts_with("TLS accept: ")) << wrong.accepted.error().text();
    auto no_anchor = test::tls_transport({}, {}, {});
    auto none = co_await attempt(*no_anchor, **listener, "tls://localhost:" + port);
    EXPECT_TRUE(!none.dialled);

    // The listener still serves after the failures.
    auto again = co_await attempt(*trusting, **listener, "tls://localhost:" + port);
    CO_ASSERT_TRUE(again.dialled && again.accepted);
    EXPECT_TRUE(co_await exchange(**again.dialled, **again.accepted));
  }(server, other));
}

TEST(TlsTransport, Ipv6LiteralNeedsTheOverrideAndAnAddressEntry) {
  TempDir dir;
  {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  TlsFiles server = write_material(dir, "server", {"::1"});
  run_bounded([](TlsFiles server) -> Async<void> {
    auto serving = test::tls_transport(server.cert, server.key, {});
    auto listener = co_await serving->listen("tls://[::1]:0");
    CO_ASSERT_TRUE(listener);
    const std::string address((*listener)->address());
    EXPECT_TRUE(address.starts_with("tls://[::1]:")) << address;
    auto overriding = test::tls_transport({}, {}, server.cert, false, "::1");
    auto result = co_await attempt(*overriding, **listener, address);
    CO_ASSERT_TRUE(result.dialled && result.accepted);
    EXPECT_TRUE(co_await exchange(**result.dialled, **result.accepted));
  }(server));
}

TEST(TlsTransport, ClientCertificatesWhenTheServerDemandsThem) {
  TempDir dir;
  TlsFiles server = write_material(dir, "server");
  TlsFiles client = write_material(dir, "client");
  TlsFiles stranger = write_material(dir, "stranger");
  // The server trusts the client's certificate; the client trusts the
  // server's.
  const std::string server_ca = client.cert;
  run_bounded([](TlsFiles server, TlsFiles client, TlsFiles stranger, std::string server_ca) -> Async<void> {
    auto serving = test::tls_transport(server.cert, server.key, server_ca, true);
    auto listener = co_await serving->listen("tls://127.0.0.1:0");
    CO_ASSERT_TRUE(listener);
    const std::string address((*listener)->address());

    auto anonymous = test::tls_transport({}, {}, server.cert);
    auto refused = co_await attempt(*anonymous, **listener, address);
    CO_ASSERT_TRUE(!refused.accepted);
    EXPECT_TRUE(refused.accepted.error().text().starts_with("TLS accept: ")) << refused.accepted.error().text();
    // Under TLS 1.3 the client may finish its side before the refusal
    // arrives; then its first receive fails.
    if (refused.dialled) {
      EXPECT_FALSE(co_await (*refused.dialled)->recv());
    }

    auto unknown = test::tls_transport(stranger.cert, stranger.key, server.cert);
    auto unknown_result = co_await attempt(*unknown, **listener, address);
    CO_ASSERT_TRUE(!unknown_result.accepted);
    EXPECT_TRUE(unknown_result.accepted.error().text().starts_with("TLS accept: "));

    auto known = test::tls_transport(client.cert, client.key, server.cert);
    auto accepted = co_await attempt(*known, **listener, address);
    CO_ASSERT_TRUE(accepted.dialled && accepted.accepted);
    EXPECT_TRUE(co_await exchange(**accepted.dialled, **accepted.accepted));
  }(server, client, stranger, server_ca));
}

TEST(TlsTransport, ExpiredServerCertificateIsRefused) {
  TempDir dir;
  auto [cert_pem, key_pem] = expired_material();
  TlsFiles expired{write_text(dir.path() / "expired.crt", cert_pem), write_text(dir.path() / "expired.key", key_pem)};
  run_bounded([](TlsFiles expired) -> Async<void> {
    auto serving = test::tls_transport(expired.cert, expired.key, {});
    auto listener = co_await serving->listen("tls://127.0.0.1:0");
    CO_ASSERT_TRUE(listener);
    auto trusting = test::tls_transport({}, {}, expired.cert);
    auto result = co_await attempt(*trusting, **listener, std::string((*listener)->address()));
    CO_ASSERT_TRUE(!result.dialled);
    EXPECT_NE(result.dialled.error().text().find("expired"), std::string::npos) << result.dialled.error().text();
  }(expired));
}

TEST(TlsTransport, NonTlsPeersFailTheHandshakeAndTheListenerGoesOn) {
  TempDir dir;
  TlsFiles server = write_material(dir, "server");
  run_bounded([](TlsFiles server) -> Async<void> {
    auto serving = test::tls_transport(server.cert, server.key, {});
    auto listener = co_await serving->listen("tls://127.0.0.1:0");
    CO_ASSERT_TRUE(listener);
    const std::string address((*listener)->address());
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto ex = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

    // A plain peer that sends bytes which are no TLS record.
    {
      asio::ip::tcp::socket plain(ex);
      co_await plain.async_connect(endpoint, asio::use_awaitable);
      const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      co_await asio::async_write(plain, asio::buffer(junk), asio::use_awaitable);
      auto incoming = co_await (*listener)->accept_incoming();
      CO_ASSERT_TRUE(incoming);
      auto established = co_await (*incoming)->establish();
      CO_ASSERT_TRUE(!established);
      EXPECT_TRUE(established.error().text().starts_with("TLS accept: ")) << established.error().text();
    }
    // A peer that leaves before the handshake ends.
    {
      asio::ip::tcp::socket plain(ex);
      co_await plain.async_connect(endpoint, asio::use_awaitable);
      plain.close();
      auto incoming = co_await (*listener)->accept_incoming();
      CO_ASSERT_TRUE(incoming);
      auto established = co_await (*incoming)->establish();
      CO_ASSERT_TRUE(!established);
      EXPECT_EQ(established.error(), CommError::io("TLS accept: tls handshake eof"));
    }
    auto trusting = test::tls_transport({}, {}, server.cert);
    auto good = co_await attempt(*trusting, **listener, address);
    CO_ASSERT_TRUE(good.dialled && good.accepted);
    EXPECT_TRUE(co_await exchange(**good.dialled, **good.accepted));
  }(server));
}
