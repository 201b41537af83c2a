/*
 * Connects the C callbacks of ngtcp2 and GnuTLS to ConnectionImpl. The same functions serve
 * clients and servers, and make_callbacks picks the role-specific entries. Each connection event
 * reaches the ConnectionImpl named by the user data registered with ngtcp2, and its result goes
 * back to ngtcp2 unchanged. A failed random draw is the one event whose error is carried later,
 * through defer_fault, because ngtcp2 offers no return path for it.
 */
#include "quic/conn_callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic::detail {

namespace {

// The pointer is trusted as is: ngtcp2 must have been given the ConnectionImpl as its user data.
ConnectionImpl* impl_of(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

// ngtcp2 cannot be told that a draw failed: the bytes are zeroed and the connection (reached
// through the context's handle) fails once the callback has returned.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  if (random_bytes(dest, len)) return;
  std::fill(dest, dest + len, std::uint8_t{0});
  // defer_fault posts fail_internal, so the connection closes with an internal error after ngtcp2
  // has returned.
  if (ctx && ctx->native_handle) static_cast<ConnectionImpl*>(ctx->native_handle)->defer_fault();
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) { return impl_of(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return impl_of(ud)->on_handshake_confirmed(); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return impl_of(ud)->on_recv_stream_data(flags, id, data, len);
}
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* ud, void*) {
  return impl_of(ud)->on_acked_stream_data(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  return impl_of(ud)->on_stream_open(id);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  return impl_of(ud)->on_stream_close(flags, id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  return impl_of(ud)->on_stream_reset(id, code);
}
int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return impl_of(ud)->on_extend_max_local_streams();
}
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return impl_of(ud)->on_extend_max_stream_data(id);
}
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
  return impl_of(ud)->on_recv_datagram(data, len);
}
int lost_datagram_cb(ngtcp2_conn*, std::uint64_t dgram_id, void* ud) {
  return impl_of(ud)->on_lost_datagram(dgram_id);
}
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
  return impl_of(ud)->on_get_new_cid(cid, token, cidlen);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return impl_of(ud)->on_remove_cid(cid);
}
// A stateless reset is always reported as handled: the connection reacts through
// on_stateless_reset, not through the return value.
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  impl_of(ud)->on_stateless_reset();
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionImpl*>(ref->user_data)->conn();
}

// The session's pointer must be the ngtcp2_crypto_conn_ref whose user_data is the connection, the
// same chain get_conn follows.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnectionImpl*>(ref->user_data)->verify_peer(session);
}

int server_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                     const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // GnuTLS has already matched the lists; if it selected no protocol, the handshake is refused
  // with GNUTLS_E_NO_APPLICATION_PROTOCOL.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  // A client sends the first Initial and handles Retry; a server receives the client's Initial
  // instead. Only a server is told when a connection ID is removed.
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.remove_connection_id = remove_connection_id_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  // A null entry leaves that event to ngtcp2's own handling.
  cb.recv_version_negotiation = nullptr;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  // Bidirectional and unidirectional credit both call the same member, which does not learn which
  // kind grew.
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.path_validation = nullptr;
  cb.select_preferred_addr = nullptr;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_remote_streams_bidi = nullptr;
  cb.extend_max_remote_streams_uni = nullptr;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.dcid_status = nullptr;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_new_token = nullptr;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.ack_datagram = nullptr;
  cb.lost_datagram = lost_datagram_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = nullptr;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace ruvo_common::quic::detail
