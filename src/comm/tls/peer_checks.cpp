/*
 * Decides which identity a dialled server has to prove and words the outcome when the handshake
 * fails. server_name_of sorts the name into DNS or address, and expect_server_name then loads it
 * into the SSL handle before the handshake. After a failure, handshake_error_text reads the
 * verification result from that same handle.
 */
#include "comm/tls/peer_checks.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "comm/asio_stream.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::comm::tls {

CommResult<ServerName> server_name_of(std::string_view name) {
  if (is_dns_name(name)) return ServerName{std::string(name), true};
  boost::system::error_code ec;
  if (name.size() <= 15) {
    boost::asio::ip::make_address_v4(name, ec);
    if (!ec) return ServerName{std::string(name), false};
  }
  boost::asio::ip::make_address_v6(name, ec);
  if (!ec) return ServerName{std::string(name), false};
  return comm_fail(CommError::io("invalid server name " + core::quote_text(name) + ": invalid dns name"));
}

bool expect_server_name(SSL* ssl, const ServerName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (name.is_dns) {
    // Without partial wildcards, "w*.example.com" in a certificate matches nothing, while
    // "*.example.com" still works.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return X509_VERIFY_PARAM_set1_host(param, name.text.c_str(), name.text.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1;
  }
  return X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) == 1;
}

std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl) {
  if (is_stream_end(ec)) return "tls handshake eof";
  const long verify = SSL_get_verify_result(ssl);
  std::string text = ec.message();
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  // The <= lets an empty label after a final dot be seen: "a.." loses one dot, "a." then yields
  // "a" and an empty label, and is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace zelkor::comm::tls
