/*
 * Creates a self-signed ECDSA P-256 server certificate with GnuTLS and computes the SHA-256
 * fingerprint of a PEM certificate. Key and Crt are scope guards that free their GnuTLS handles on
 * every return path. take copies an exported datum into a std::string and frees the GnuTLS buffer.
 * generate_certificate generates the key, fills the certificate, self-signs it and exports both as
 * PEM, in that order, turning any failure into an error string.
 */
#include "cert.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/random.h>

#include <ctime>

namespace vesk_test_server {

namespace {

struct Key {
  gnutls_x509_privkey_t k = nullptr;
  ~Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

// take owns d.data: it frees the buffer after the copy, so d must not be used again.
std::string take(gnutls_datum_t d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

[[nodiscard]] std::expected<CertPair, std::string> generate_certificate(
    const std::vector<std::string>& names) {
  // Turns a negative GnuTLS return code into an error that names the failed step and adds the
  // library's message.
  auto check = [](int rv, const char* what) -> std::expected<void, std::string> {
    if (rv < 0) return std::unexpected(fmt::format("{}: {}", what, gnutls_strerror(rv)));
    return {};
  };
  Key key;
  Crt crt;
  if (auto r = check(gnutls_x509_privkey_init(&key.k), "key init"); !r)
    return std::unexpected(r.error());
  if (auto r =
          check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                "key generation");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check(gnutls_x509_crt_init(&crt.c), "certificate init"); !r)
    return std::unexpected(r.error());
  // A random 128-bit serial makes each generated certificate distinct.
  unsigned char serial[16];
  if (getrandom(serial, sizeof serial, 0) != sizeof serial) return std::unexpected("no randomness");
  // The serial is encoded as a DER INTEGER, so a set top bit would read as a negative number.
  serial[0] &= 0x7f;  // positive
  std::time_t now = std::time(nullptr);
  const char* err = nullptr;
  // The setter results are OR-ed together. GnuTLS errors are negative and success is zero, so rv
  // ends negative if any call failed, but which call failed is lost.
  int rv = 0;
  rv |= gnutls_x509_crt_set_version(crt.c, 3);
  rv |= gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
  // The activation time is an hour in the past, so a verifier whose clock runs slightly behind
  // still accepts the certificate.
  rv |= gnutls_x509_crt_set_activation_time(crt.c, now - 3600);
  rv |= gnutls_x509_crt_set_expiration_time(crt.c, now + 13 * 24 * 3600);
  rv |= gnutls_x509_crt_set_dn(crt.c, "CN=vesk-test-server", &err);
  for (auto& name : names) {
    unsigned char ip[16];
    // Each name is tried as IPv4, then IPv6, and otherwise taken as a DNS name. ip has room for 16
    // bytes, and only the first 4 are used for IPv4.
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
      rv |= gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip, 4,
                                                 GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
      rv |= gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip, 16,
                                                 GNUTLS_FSAN_APPEND);
    } else {
      rv |= gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_APPEND);
    }
  }
  // A CA flag of 0 marks an end-entity certificate, and −1 leaves the path length unset.
  rv |= gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
  rv |= gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  rv |= gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
  rv |= gnutls_x509_crt_set_key(crt.c, key.k);
  if (rv < 0) return std::unexpected("cannot fill the certificate");
  // The certificate is signed with its own key and names itself as issuer, which makes it
  // self-signed.
  if (auto r = check(gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0), "signing");
      !r) {
    return std::unexpected(r.error());
  }
  gnutls_datum_t out{};
  if (auto r = check(gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &out), "export"); !r) {
    return std::unexpected(r.error());
  }
  CertPair pair;
  pair.cert_pem = take(out);
  // out is reused for the key export, because take has already freed its previous buffer.
  if (auto r = check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &out), "key export");
      !r) {
    return std::unexpected(r.error());
  }
  pair.key_pem = take(out);
  return pair;
}

[[nodiscard]] std::expected<std::string, std::string> certificate_sha256(const std::string& pem) {
  Crt crt;
  if (gnutls_x509_crt_init(&crt.c) < 0) return std::unexpected("certificate init");
  // The datum wraps pem's bytes without copying them.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  if (int rv = gnutls_x509_crt_import(crt.c, &in, GNUTLS_X509_FMT_PEM); rv < 0) {
    return std::unexpected(fmt::format("certificate import: {}", gnutls_strerror(rv)));
  }
  unsigned char digest[32];
  std::size_t size = sizeof digest;
  // Any fingerprint size other than 32 bytes is treated as a failure.
  if (gnutls_x509_crt_get_fingerprint(crt.c, GNUTLS_DIG_SHA256, digest, &size) < 0 || size != 32) {
    return std::unexpected("certificate fingerprint");
  }
  std::string out;
  // Two lower-case hex digits per byte give a 64-character string.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace vesk_test_server
