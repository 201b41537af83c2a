// GnuTLS plumbing shared by the QUIC client and server sessions.
#pragma once

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <expected>
#include <ruvo_common/tls.hpp>
#include <string_view>

namespace ruvo_common::tls::detail {

// TLS 1.3 only, no middlebox compatibility mode: what QUIC requires.
inline constexpr const char* kQuicPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:"
    "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

// kQuicPriority parsed once for the process (parsing it per session showed in profiles);
// nullptr when this GnuTLS refuses it. Sessions on any thread may share it.
gnutls_priority_t quic_priority();

// Installed on every session: without it GnuTLS writes secrets to $SSLKEYLOGFILE.
int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*);

// Process-wide client credentials without roots (our verifier does the checking).
gnutls_certificate_credentials_t client_credentials();

// Runs `verifier` over the peer's chain of a session in handshake.
[[nodiscard]] std::expected<void, CertError> verify_session(gnutls_session_t session,
                                                            const ServerCertVerifier& verifier,
                                                            std::string_view server_name);

}  // namespace ruvo_common::tls::detail
