/*
 * Verifies TLS server certificates with GnuTLS. PlatformVerifier owns a trust list loaded from the
 * system store or a PEM file. It checks a DER chain against that list for the TLS server purpose
 * and for the server's DNS name or IP address, and maps the resulting status bits to a CertError
 * kind. IgnoreHostname wraps another verifier and forgives only name mismatches. tls_client_config
 * chooses the verifier from two flags. The detail functions supply process-wide priority and
 * credentials and a no-op key log, and feed a session's peer chain to a verifier.
 */
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <mutex>
#include <ruvo_common/tls.hpp>

#include "tls_session.hpp"

namespace ruvo_common::tls {

namespace {

// Certificates parsed from DER, freed on scope exit.
struct CrtList {
  // Deinitializes every certificate added, so each early return in verify_server_cert releases
  // what was already created.
  std::vector<gnutls_x509_crt_t> crts;
  ~CrtList() {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
  }
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string status_text(unsigned status) {
  gnutls_datum_t out{};
  // On failure a generic text is returned. On success the GnuTLS buffer is copied and then freed
  // with gnutls_free.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate verification failed";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return trim(std::move(text));
}

// The DNS names and IP addresses a certificate is valid for, for error texts.
std::string presented_names(gnutls_x509_crt_t crt) {
  std::string names;
  // Walks the subject alternative names by index and stops at the first negative return, which
  // includes reaching the end of the list.
  for (unsigned i = 0;; ++i) {
    char buf[256];
    size_t size = sizeof buf;
    unsigned critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, &critical);
    if (type < 0) break;
    std::string name;
    if (type == GNUTLS_SAN_DNSNAME) {
      name.assign(buf, size);
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, text, sizeof text)) name = text;
    }
    if (name.empty()) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace

// Owns the trust list. Deinitializing with 1 also frees the certificates added to it.
struct PlatformVerifier::Roots {
  gnutls_x509_trust_list_t list = nullptr;
  ~Roots() {
    if (list) gnutls_x509_trust_list_deinit(list, 1);
  }
};

PlatformVerifier::PlatformVerifier(std::unique_ptr<Roots> roots) : roots_(std::move(roots)) {}
PlatformVerifier::~PlatformVerifier() = default;

std::shared_ptr<const PlatformVerifier> PlatformVerifier::system() {
  // Built once on first use through static initialization and shared by every caller.
  static const std::shared_ptr<const PlatformVerifier> instance = [] {
    auto roots = std::make_unique<Roots>();
    if (gnutls_x509_trust_list_init(&roots->list, 0) == 0) {
      // An empty store (no CA bundle installed) refuses every server, which is the safe side.
      gnutls_x509_trust_list_add_system_trust(roots->list, 0, 0);
    }
    return std::make_shared<const PlatformVerifier>(std::move(roots));
  }();
  return instance;
}

std::expected<std::shared_ptr<const PlatformVerifier>, std::string> PlatformVerifier::from_pem_file(
    const std::string& pem_path) {
  auto roots = std::make_unique<Roots>();
  if (gnutls_x509_trust_list_init(&roots->list, 0) != 0) {
    return std::unexpected("cannot create a trust list");
  }
  // The call returns the number of certificates added, so zero or a negative code is reported as
  // an error.
  int n = gnutls_x509_trust_list_add_trust_file(roots->list, pem_path.c_str(), nullptr,
                                                GNUTLS_X509_FMT_PEM, 0, 0);
  if (n <= 0) {
    return std::unexpected(fmt::format("no certificate read from '{}'", pem_path));
  }
  return std::make_shared<const PlatformVerifier>(std::move(roots));
}

std::expected<void, CertError> PlatformVerifier::verify_server_cert(
    std::span<const CertificateDer> chain, std::string_view server_name) const {
  // Prefixes every text, and carries the expected name only when one is passed, which only the
  // name-mismatch case does.
  auto fail = [](CertErrorKind kind, std::string text, std::string_view name = {}) {
    return std::unexpected(CertError{kind, "invalid peer certificate: " + text, std::string(name)});
  };
  if (chain.empty()) return fail(CertErrorKind::Other, "no certificate presented");
  CrtList crts;
  for (auto der : chain) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return fail(CertErrorKind::Other, "out of memory");
    // The certificate is stored before import, so CrtList also frees it when import fails.
    crts.crts.push_back(crt);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
      return fail(CertErrorKind::Other, "bad encoding");
    }
  }
  std::string name(server_name);
  unsigned char ip[16];
  gnutls_typed_vdata_st data[2];
  data[0].type = GNUTLS_DT_KEY_PURPOSE_OID;
  data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  // Size 0 marks a NUL-terminated string, which is why server_name is first copied into a
  // std::string.
  data[0].size = 0;
  // A server name that parses as an IPv4 or IPv6 literal is matched as an IP address; anything
  // else is matched as a DNS host name.
  if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
    data[1] = {GNUTLS_DT_IP_ADDRESS, ip, 4};
  } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    data[1] = {GNUTLS_DT_IP_ADDRESS, ip, 16};
  } else {
    data[1] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(name.data()), 0};
  }
  unsigned status = 0;
  int rv = gnutls_x509_trust_list_verify_crt2(roots_->list, crts.crts.data(),
                                              static_cast<unsigned>(crts.crts.size()), data, 2, 0,
                                              &status, nullptr);
  // A negative return means verification could not run, and status 0 means the chain is accepted.
  if (rv < 0) return fail(CertErrorKind::Other, gnutls_strerror(rv));
  if (status == 0) return {};
  // Exactly these two bits mean that only the name failed. The certificate's own names from the
  // first element of the chain are listed for the message.
  const unsigned name_only = GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER;
  if (status == name_only) {
    return fail(CertErrorKind::NotValidForName,
                fmt::format("the certificate is not valid for '{}' (it is valid for {})", name,
                            presented_names(crts.crts.front())),
                name);
  }
  // Any other bit mix is classified here. A missing signer takes precedence over expiry or
  // not-yet-active, and the rest stay Other.
  CertErrorKind kind = CertErrorKind::Other;
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
    kind = CertErrorKind::UnknownIssuer;
  } else if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
    kind = CertErrorKind::Expired;
  }
  return fail(kind, status_text(status));
}

std::expected<void, CertError> IgnoreHostname::verify_server_cert(
    std::span<const CertificateDer> chain, std::string_view server_name) const {
  // Passes the inner verdict through unchanged, except for a name mismatch that carries a
  // non-empty expected name. Every other failure still rejects.
  auto verdict = inner_->verify_server_cert(chain, server_name);
  if (!verdict && verdict.error().kind == CertErrorKind::NotValidForName &&
      !verdict.error().expected_name.empty()) {
    return {};
  }
  return verdict;
}

std::shared_ptr<const KeyLog> key_logger() {
  // Every caller shares one NoKeyLog instance.
  static const std::shared_ptr<const KeyLog> instance = std::make_shared<const NoKeyLog>();
  return instance;
}

TlsClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                  bool allow_invalid_hostnames) {
  return tls_client_config(std::move(alpn), allow_invalid_certificates, allow_invalid_hostnames,
                           PlatformVerifier::system());
}

TlsClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                  bool allow_invalid_hostnames,
                                  std::shared_ptr<const ServerCertVerifier> base) {
  TlsClientConfig config;
  config.alpn = std::move(alpn);
  // allow_invalid_certificates takes precedence. With both flags true the result is NoVerifier and
  // base is not used.
  if (allow_invalid_certificates) {
    config.verifier = std::make_shared<const NoVerifier>();
  } else if (allow_invalid_hostnames) {
    config.verifier = std::make_shared<const IgnoreHostname>(std::move(base));
  } else {
    config.verifier = std::move(base);
  }
  config.key_log = key_logger();
  config.enable_sni = true;
  return config;
}

namespace detail {

// Accepts every secret without writing it anywhere.
int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

gnutls_priority_t quic_priority() {
  // Parsed once; if parsing fails, every caller gets a null priority.
  static const gnutls_priority_t priority = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kQuicPriority, nullptr) != 0) return gnutls_priority_t{};
    return p;
  }();
  return priority;
}

gnutls_certificate_credentials_t client_credentials() {
  // Verification is ours (the session's verify function), so the credentials carry no roots.
  static gnutls_certificate_credentials_t creds = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  return creds;
}

[[nodiscard]] std::expected<void, CertError> verify_session(gnutls_session_t session,
                                                            const ServerCertVerifier& verifier,
                                                            std::string_view server_name) {
  unsigned count = 0;
  // With no peer certificates the chain stays empty, which PlatformVerifier rejects as no
  // certificate presented.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<CertificateDer> chain;
  for (unsigned i = 0; certs && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return verifier.verify_server_cert(chain, server_name);
}

}  // namespace detail

}  // namespace ruvo_common::tls
