/*
 * Checks how the TLS client configuration is built and how certificate verification behaves, from
 * unit level up to live handshakes. tls_client_config picks a verifier from two allow flags, and
 * IgnoreHostname filters the errors of an inner verifier. The parametrised handshake test connects
 * to a TestServer through the quic::testing helpers, to see those choices accept or refuse real
 * certificates. The last test sets SSLKEYLOGFILE before the server starts, so both processes see
 * it, and after a full connection checks that no key file appeared.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <ruvo_common/tls.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::tls {
namespace {

using quic::ClientConfig;
using quic::ConnectionErrorKind;
using quic::testing::connect;
using quic::testing::run;
using vesk_testing::TestServer;

TEST(TlsClientConfig, SwitchesSelectTheVerifier) {
  // The second argument is allow_invalid_certificates and the third is allow_invalid_hostnames.
  // Once the certificate flag is set, the hostname flag no longer matters and NoVerifier is
  // chosen.
  EXPECT_EQ(tls_client_config({"h3"}, false, false).verifier->debug_text(), "PlatformVerifier");
  EXPECT_EQ(tls_client_config({"h3"}, false, true).verifier->debug_text(), "IgnoreHostname { .. }");
  EXPECT_EQ(tls_client_config({"h3"}, true, false).verifier->debug_text(), "NoVerifier");
  EXPECT_EQ(tls_client_config({"h3"}, true, true).verifier->debug_text(), "NoVerifier");
  auto a = tls_client_config({"h3"}, false, false);
  auto b = tls_client_config({"http/1.1"}, false, true);
  // Configs with different ALPN lists and verifiers still share the key logger returned by
  // key_logger().
  EXPECT_EQ(a.key_log, b.key_log);
  EXPECT_EQ(a.key_log, key_logger());
  EXPECT_EQ(a.verifier, PlatformVerifier::system());
  EXPECT_EQ(b.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE(a.enable_sni);
}

// An inner verifier with a fixed verdict.
class FixedVerifier final : public ServerCertVerifier {
 public:
  // A verdict of nullopt means accept, and any CertError is returned as the refusal, whatever
  // certificates and name are passed.
  explicit FixedVerifier(std::optional<CertError> verdict) : verdict_(std::move(verdict)) {}
  std::string debug_text() const override { return "Fixed"; }
  [[nodiscard]] std::expected<void, CertError> verify_server_cert(std::span<const CertificateDer>,
                                                                  std::string_view) const override {
    if (verdict_) return std::unexpected(*verdict_);
    return {};
  }

 private:
  std::optional<CertError> verdict_;
};

// IgnoreHostname accepts whatever the inner verifier accepts. Beyond that it accepts only a
// NotValidForName error whose name field is filled; an empty name, or any other error kind, is
// refused.
TEST(IgnoreHostname, PassesOnlyANameMismatchThatCarriesTheName) {
  struct Case {
    std::optional<CertError> inner;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {CertError{CertErrorKind::NotValidForName, "not valid for 'a'", "a"}, true},
      {CertError{CertErrorKind::NotValidForName, "name mismatch", ""}, false},
      {CertError{CertErrorKind::UnknownIssuer, "unknown issuer", ""}, false},
      {CertError{CertErrorKind::Expired, "expired", ""}, false},
  };
  for (auto& c : cases) {
    IgnoreHostname v(std::make_shared<FixedVerifier>(c.inner));
    auto verdict = v.verify_server_cert({}, "a");
    EXPECT_EQ(verdict.has_value(), c.accepted) << (c.inner ? c.inner->text : "ok");
    if (!verdict) {
      // Only refused cases reach here, and each of them has an inner error, because the one
      // nullopt case is accepted.
      EXPECT_EQ(verdict.error().text, c.inner->text);  // passed on unchanged
    }
  }
}

TEST(PlatformVerifier, UnreadableTrustFileIsAnError) {
  auto v = PlatformVerifier::from_pem_file("/nonexistent/ca.pem");
  ASSERT_FALSE(v);
  // The missing file is reported as a failure to read any certificate, naming the path.
  EXPECT_EQ(v.error(), "no certificate read from '/nonexistent/ca.pem'");
}

enum class Trust { ServerCert, System };

struct HandshakeCase {
  const char* what;
  std::vector<std::string> server_names;  // certificate names
  // ServerCert trusts the test server's own certificate, so only the name check can fail. System
  // uses the platform store, which the untrusted cases show does not know the server's issuer.
  Trust trust;
  bool allow_invalid_certificates;
  bool allow_invalid_hostnames;
  std::string expected_error;  // empty: the handshake succeeds
};

class TlsHandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

const std::string kUnknownIssuer =
    "the cryptographic handshake failed: error 42: invalid peer certificate: The certificate is "
    "NOT trusted. The certificate issuer is unknown.";
const std::string kWrongName =
    "the cryptographic handshake failed: error 42: invalid peer certificate: the certificate is "
    "not valid for 'localhost' (it is valid for other.example, 127.0.0.2)";

TEST_P(TlsHandshakeTest, Outcome) {
  const auto& c = GetParam();
  TestServer server;
  std::vector<std::string> args;
  // Each certificate name becomes a --name argument pair. An empty list passes no arguments to the
  // server.
  for (auto& n : c.server_names) args.insert(args.end(), {"--name", n});
  ASSERT_TRUE(server.start(args)) << server.error();
  ClientConfig config;
  if (c.trust == Trust::ServerCert) {
    config =
        quic::testing::trusting(server, c.allow_invalid_certificates, c.allow_invalid_hostnames);
  } else {
    config.tls = tls_client_config({"h3"}, c.allow_invalid_certificates, c.allow_invalid_hostnames);
  }
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", config));
  ASSERT_TRUE(conn) << "handshake did not end";
  if (c.expected_error.empty()) {
    EXPECT_TRUE(*conn) << conn->error().text();
    return;
  }
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().kind(), ConnectionErrorKind::TransportError);
  EXPECT_TRUE(conn->error().is_tls_alert());
  // 0x12a is 0x100, the start of the QUIC crypto error range, plus TLS alert 42, the number quoted
  // in the error text.
  EXPECT_EQ(conn->error().code(), 0x12au);
  EXPECT_EQ(conn->error().text(), c.expected_error);
}

// untrusted_ignoring_names shows that hostname leniency alone does not get past an unknown issuer,
// while allow_invalid_certificates accepts anything. Each case's what string becomes its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeTest,
    ::testing::Values(
        HandshakeCase{"untrusted", {}, Trust::System, false, false, kUnknownIssuer},
        HandshakeCase{"untrusted_ignoring_names", {}, Trust::System, false, true, kUnknownIssuer},
        HandshakeCase{"untrusted_accept_all", {}, Trust::System, true, false, ""},
        HandshakeCase{"wrong_name",
                      {"other.example", "127.0.0.2"},
                      Trust::ServerCert,
                      false,
                      false,
                      kWrongName},
        HandshakeCase{"wrong_name_ignored",
                      {"other.example", "127.0.0.2"},
                      Trust::ServerCert,
                      false,
                      true,
                      ""},
        HandshakeCase{
            "wrong_name_untrusted_accept_all", {"other.example"}, Trust::System, true, true, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// GnuTLS writes every secret to $SSLKEYLOGFILE unless a session has its own key-log
// function; neither our client nor the test server may leak them.
TEST(KeyLog, SslKeyLogFileIsNeverWritten) {
  // The process id keeps parallel test runs from sharing a file. Removing any old file first means
  // the final check sees only writes from this run.
  auto path = std::filesystem::temp_directory_path() /
              ("vesk-keylog-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  TestServer server;  // inherits the variable
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", quic::testing::trusting(server)));
  ::unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(conn && *conn);
  // Opening a bidirectional stream makes the connection carry traffic beyond the handshake before
  // the file is checked.
  ASSERT_TRUE(run(io, [](quic::Connection& c) -> asio::awaitable<bool> {
    auto ch = co_await c.open_bi();
    co_return ch.has_value();
  }(**conn)));
  // The server is stopped first so it has finished running before the file's absence is checked.
  server.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ruvo_common::tls
