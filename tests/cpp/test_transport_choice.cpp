/*
 * Checks which combinations of address scheme, role and TLS options are accepted before a
 * transport is built. Each check returns either a value or an error, and refusal() turns both
 * outcomes into one string, so the tests compare exact texts. Rules that hold for every role are
 * run in a loop over the three roles.
 */
#include "comm/transport_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkor::comm {
namespace {

// A certificate with neither key nor CA file. The file need not exist, because the refusals tested
// here come before any file is read.
TlsOptions with_cert() {
  TlsOptions o;
  o.cert = "cert.pem";
  return o;
}

// Sets the one option that names no file; with a plain address it has its own refusal text.
TlsOptions with_override() {
  TlsOptions o;
  o.server_name_override = "peer";
  return o;
}

// The refusal's text; every refusal is kInvalidArgument, which the binding
// raises as ValueError.
std::string refusal(const auto& result) {
  // A fixed word for success lets a wrongly accepted result show up as an ordinary text mismatch.
  if (result) return "(accepted)";
  EXPECT_EQ(result.error().code, core::ErrorCode::kInvalidArgument) << result.error().message;
  return result.error().message;
}

TEST(TransportChoiceTest, WorkerListensWithTheSchemeItDials) {
  struct Case {
    const char* scheduler;
    const char* listen;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"tls://h:1", "tls://0.0.0.0:0", nullptr},
      {"h:1", "127.0.0.1:0", nullptr},
      // WebSocket addresses count as plain here.
      {"ws://h:1", "127.0.0.1:0", nullptr},
      {"tls://h:1", "127.0.0.1:0", "scheduler (tls://) and listen_address (tcp) must use the same scheme"},
      {"h:1", "tls://0.0.0.0:0", "scheduler (tcp) and listen_address (tls://) must use the same scheme"},
      // Exact prefixes only.
      {"TLS://h:1", "tls://0.0.0.0:0", "scheduler (tcp) and listen_address (tls://) must use the same scheme"},
  };
  for (const Case& c : cases) {
    const auto checked = check_listen_scheme(c.scheduler, c.listen);
    EXPECT_EQ(refusal(checked), c.refusal ? c.refusal : "(accepted)") << c.scheduler << " " << c.listen;
  }
}

TEST(TransportChoiceTest, InProcessRolesRefuseEveryTlsOptionWithTheirText) {
  struct Case {
    Role role;
    const char* text;
  };
  const Case cases[] = {
      {Role::Scheduler, "tls_cert/tls_key/tls_ca_file require a tls:// address"},
      {Role::Worker, "TLS args have no effect for in-process workers"},
      {Role::Client, "tls_* args are only valid with a tls:// string address"},
  };
  for (const Case& c : cases) {
    // Empty options pass, so it is the options that are refused, not the role. The override alone
    // is enough to trigger the same text as a certificate.
    EXPECT_TRUE(check_in_process_tls(c.role, TlsOptions{}));
    EXPECT_EQ(refusal(check_in_process_tls(c.role, with_cert())), c.text);
    EXPECT_EQ(refusal(check_in_process_tls(c.role, with_override())), c.text);
  }
}

TEST(TransportChoiceTest, OptionsThatDoNotFitTheSchemeAreRefusedBeforeAnyFileIsRead) {
  for (Role role : {Role::Scheduler, Role::Worker, Role::Client}) {
    EXPECT_EQ(refusal(build_role_transport(role, "tls://h:1", TlsOptions{})),
              "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)");
    EXPECT_EQ(refusal(build_role_transport(role, "h:1", with_cert())),
              "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address");
    EXPECT_EQ(refusal(build_role_transport(role, "h:1", with_override())),
              "tls_server_name_override requires a tls:// address");
    EXPECT_EQ(refusal(build_role_transport(role, "ws://h:1/x", with_override())),
              "tls_server_name_override requires a tls:// address");
    auto plain = build_role_transport(role, "h:1", TlsOptions{});
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(plain);
    EXPECT_NE(*plain, nullptr);
  }
}

TEST(TransportChoiceTest, WebSocketListenerOnlyWithAWebSocketAddress) {
  auto none = build_ws_listen_transport(std::nullopt, TlsOptions{});
  ASSERT_TRUE(none);
  // No address and no options is a success holding a null pointer, meaning there is no WebSocket
  // listener; callers must tell it apart from an error.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(refusal(build_ws_listen_transport(std::nullopt, with_cert())), "ws_tls_* requires ws_listen_address");
  EXPECT_EQ(refusal(build_ws_listen_transport(std::string("127.0.0.1:0"), TlsOptions{})),
            "ws_listen_address must start with ws:// (or wss://)");
  EXPECT_EQ(refusal(build_ws_listen_transport(std::string("tls://127.0.0.1:0"), with_cert())),
            "ws_listen_address must start with ws:// (or wss://)");
  auto ws = build_ws_listen_transport(std::string("ws://127.0.0.1:0/ws"), TlsOptions{});
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_NE(*ws, nullptr);
}

}  // namespace
}  // namespace zelkor::comm
