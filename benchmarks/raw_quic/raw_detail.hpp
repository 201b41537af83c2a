// What the raw client and server share besides Conn: ngtcp2 callbacks, transport parameters
// and the TLS settings.
#pragma once

#include "raw_quic.hpp"

namespace vesk_bench::raw::detail {

ngtcp2_callbacks callbacks(bool client);
void params(ngtcp2_transport_params& p);
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*);
extern const char* const kPriority;

}  // namespace vesk_bench::raw::detail
