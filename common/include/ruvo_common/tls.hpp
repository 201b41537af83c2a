// TLS client configuration shared by the QUIC client and the HTTP client: the server
// verifier (system trust store, optionally relaxed), the application protocols, server name
// indication and a key log that records nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::tls {

// Why a server certificate was refused.
enum class CertErrorKind {
  UnknownIssuer,    // the chain does not end at a trusted root
  NotValidForName,  // the chain is trusted, only the name does not match
  Expired,          // a certificate is expired or not yet valid
  Other,            // anything else (revoked, bad signature, wrong purpose, unparsable)
};

struct CertError {
  CertErrorKind kind;
  // Readable reason, e.g. "invalid peer certificate: The certificate issuer is unknown."
  std::string text;
  // For NotValidForName: the name the client expected (the presented names are in `text`).
  std::string expected_name;
};

// One certificate in DER form; a chain is leaf first.
using CertificateDer = std::span<const std::uint8_t>;

// Verifies a server's certificate chain for a server name. Implementations hold no mutable
// state and are shared between connections and threads.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual std::string debug_text() const = 0;
  [[nodiscard]] virtual std::expected<void, CertError> verify_server_cert(
      std::span<const CertificateDer> chain, std::string_view server_name) const = 0;
};

// Accepts every server.
class NoVerifier final : public ServerCertVerifier {
 public:
  std::string debug_text() const override { return "NoVerifier"; }
  [[nodiscard]] std::expected<void, CertError> verify_server_cert(std::span<const CertificateDer>,
                                                                  std::string_view) const override {
    return {};
  }
};

// Passes the inner verifier's verdict on, except that a failure which is only a name
// mismatch counts as success.
class IgnoreHostname final : public ServerCertVerifier {
 public:
  explicit IgnoreHostname(std::shared_ptr<const ServerCertVerifier> inner)
      : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "IgnoreHostname { .. }"; }
  [[nodiscard]] std::expected<void, CertError> verify_server_cert(
      std::span<const CertificateDer> chain, std::string_view server_name) const override;
  const std::shared_ptr<const ServerCertVerifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<const ServerCertVerifier> inner_;
};

// Evaluates the chain against a set of trusted roots: the operating system's trust store
// (`system()`), or, for tests and private deployments, the roots of a PEM file.
class PlatformVerifier final : public ServerCertVerifier {
 public:
  // The process-wide verifier over the system trust store, created on first use.
  static std::shared_ptr<const PlatformVerifier> system();
  // A verifier trusting only the certificates of `pem_path`. Error: a readable reason.
  [[nodiscard]] static std::expected<std::shared_ptr<const PlatformVerifier>, std::string>
  from_pem_file(const std::string& pem_path);

  ~PlatformVerifier() override;
  std::string debug_text() const override { return "PlatformVerifier"; }
  [[nodiscard]] std::expected<void, CertError> verify_server_cert(
      std::span<const CertificateDer> chain, std::string_view server_name) const override;

  struct Roots;
  explicit PlatformVerifier(std::unique_ptr<Roots> roots);

 private:
  std::unique_ptr<Roots> roots_;
};

// A key log. The only one this system has records nothing, so TLS secrets are never
// written anywhere (in particular not to the file named by SSLKEYLOGFILE).
class KeyLog {
 public:
  virtual ~KeyLog() = default;
  virtual bool will_log(std::string_view label) const = 0;
};
class NoKeyLog final : public KeyLog {
 public:
  bool will_log(std::string_view) const override { return false; }
};
// The process-wide key log, created on first use.
std::shared_ptr<const KeyLog> key_logger();

// A complete TLS client configuration.
struct TlsClientConfig {
  std::vector<std::string> alpn;
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::shared_ptr<const KeyLog> key_log;
  bool enable_sni = true;
};

// `allow_invalid_certificates`: NoVerifier (the other switch is then not looked at).
// Otherwise the system verifier, wrapped in IgnoreHostname when `allow_invalid_hostnames`.
TlsClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                  bool allow_invalid_hostnames);
// The same with another base verifier in place of the system one (tests trust a private CA).
TlsClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                  bool allow_invalid_hostnames,
                                  std::shared_ptr<const ServerCertVerifier> base);

}  // namespace ruvo_common::tls
