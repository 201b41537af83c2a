// The C entry points of ngtcp2 and GnuTLS into a ConnectionImpl: each casts its user data to
// the connection and calls one member.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace ruvo_common::quic::detail {

// The table for a client or a server connection. Events left out are named with nullptr.
ngtcp2_callbacks make_callbacks(bool client);
// The crypto glue's way from a TLS session (its conn_ref) to the ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
// The client's certificate check (gnutls_session_set_verify_function).
int verify_cb(gnutls_session_t session);
// Refuses a ClientHello whose ALPN list has none of ours.
int server_alpn_hook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                     const gnutls_datum_t* msg);

}  // namespace ruvo_common::quic::detail
