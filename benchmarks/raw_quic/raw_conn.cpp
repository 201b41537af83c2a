/*
 * Drives one ngtcp2 connection over a UDP socket it shares with others. read feeds each received
 * packet to ngtcp2, expire fires a due timer and then writes, and write pulls packets out of
 * ngtcp2 into buf and hands runs of them to send_batch, which sends them as one GSO sendmsg or as
 * one sendto per packet. Queued datagrams go out before the uni stream, whose bytes are all read
 * from one constant 64 KiB block. Once any call sets over, read, write and expire return false at
 * once and close sends nothing. The detail callbacks record handshake completion, stream
 * acknowledgement, flow-control unblocking and received datagrams on the Conn given as user data,
 * and hand stream credit back as soon as data arrives.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "raw_detail.hpp"

#ifndef UDP_SEGMENT
// Defined only when the system headers lack it, so send_batch can name the option in its control
// message either way.
#define UDP_SEGMENT 103
#endif

namespace vesk_bench::raw {

namespace {

// Period of the stream payload: stream offset k is sent from block()[k % kBlock], so a stream of
// any length reads from this one buffer.
constexpr std::size_t kBlock = 64 << 10;
// One GSO send: at most 64 segments and 64 KiB less the IP and UDP headers.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// Built on first use and never changed or freed, so pointers passed to ngtcp2_conn_writev_stream
// stay valid until ngtcp2 no longer needs them.
const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> b(kBlock, 0xa5);
  return b;
}

// Recovers the Conn from the user-data pointer ngtcp2 hands to each callback; the server registers
// the Conn itself as that pointer.
Conn* of(void* ud) { return static_cast<Conn*>(ud); }

}  // namespace

// Monotonic nanoseconds, the one clock every ngtcp2 timestamp and expiry here is taken from and
// compared against.
std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

Conn::Conn(int fd, const sockaddr_storage& local, socklen_t local_len,
           const sockaddr_storage& remote, socklen_t remote_len, Options options)
    : fd(fd),
      local(local),
      remote(remote),
      local_len(local_len),
      remote_len(remote_len),
      options(options),
      buf(65536 + 2048) {}

// Frees the ngtcp2 connection and the TLS session only; the socket is left open for the other
// connections on it.
Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// The path is always the one fixed at construction; nothing is written here, so the caller must
// call write() afterwards.
bool Conn::read(const std::uint8_t* data, std::size_t len) {
  if (over) return false;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT) return true;
  over = true;
  return false;
}

// Lets ngtcp2 run its due timers, then sends what they produced, such as retransmissions or
// probes; a failure from the timer handling ends the connection.
bool Conn::expire() {
  if (over) return false;
  if (ngtcp2_conn_handle_expiry(conn, now_ns()) != 0) {
    over = true;
    return false;
  }
  return write();
}

// Writes one CONNECTION_CLOSE with application error code 0 and no reason; over is set whether or
// not a packet was produced or sent.
void Conn::close() {
  if (over) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                              now_ns());
  if (n > 0) {
    ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
             reinterpret_cast<const sockaddr*>(&remote), remote_len);
  }
  over = true;
}

// Sends len bytes of back-to-back packets of segment bytes each, only the last possibly shorter.
// With more than one packet and GSO not yet refused, one sendmsg carries them all and the kernel
// cuts them at segment bytes: 3600 bytes at 1200 is one call of three packets. Returns false only
// when the socket would block; the batch is not retried here.
bool Conn::send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  ++send_calls;
  if (len > segment && !gso_refused_) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &remote;
    msg.msg_namelen = remote_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) {
        // Packets in this send, rounded up: 3601 bytes at 1200 per segment counts as 4.
        largest_send = std::max(largest_send, (len + segment - 1) / segment);
        return true;
      }
      // Interrupted calls are retried; a full socket gives up on the batch; any other error falls
      // through to the refusal below.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      break;
    }
    gso_refused_ = true;  // the kernel or device refuses: one packet per call from now on
  }
  // Each sendto below is one packet, so the largest send is at least one.
  largest_send = std::max<std::size_t>(largest_send, 1);
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = std::min(segment, len - off);
    // The first packet was counted on entry; each further one is another system call.
    if (off > 0) ++send_calls;
    while (::sendto(fd, data + off, n, 0, reinterpret_cast<const sockaddr*>(&remote), remote_len) <
           0) {
      // Any error other than an interrupt ends the loop; only would-block reports false, so
      // write() carries on after other errors.
      if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  return true;
}

bool Conn::write() {
  if (over) return false;
  const std::uint64_t ts = now_ns();
  // Room for any packet ngtcp2 may write, PMTU probes included.
  const std::size_t maxpkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // Packets come out at the path's size (1200 until PMTUD raises it), so the send quantum and
  // a GSO send are counted in those: a quantum of 64 KiB is then exactly one send.
  const std::size_t pktlen = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // Packets this call may write: the send quantum in path-sized packets, at least 1 and at most
  // 64. A 64 KiB quantum at 1200-byte packets gives 65536 / 1200 = 54.
  const std::size_t budget = std::min<std::size_t>(
      kMaxSegments, std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / pktlen));
  // Packets per GSO send: 65000 / 1200 = 54 at the initial size, clamped to 1..64; without
  // batching 1, so each packet is flushed as soon as it is written.
  const std::size_t batch_cap =
      options.batching ? std::clamp<std::size_t>(kMaxGsoBytes / pktlen, 1, kMaxSegments) : 1;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t sent = 0, in_batch = 0, batch_len = 0, segment = 0;
  // Sends the packets gathered from buf's start and resets the batch; with nothing pending it
  // reports success.
  auto flush = [&] {
    if (in_batch == 0) return true;
    bool ok = send_batch(buf.data(), batch_len, segment);
    in_batch = batch_len = 0;
    return ok;
  };
  while (sent < budget) {
    // Each packet is written right after the batch so far, so a batch is always contiguous from
    // buf's start.
    std::uint8_t* out = buf.data() + batch_len;
    ngtcp2_ssize n;
    if (!tx_dgrams.empty()) {
      auto& d = tx_dgrams.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      // The MORE flag lets ngtcp2 pack several datagrams and other frames into one packet;
      // WRITE_MORE means the packet still has room, so the loop keeps filling it without counting
      // a packet.
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, maxpkt, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // A datagram not taken into a packet stays at the front for the next attempt.
      if (accepted) tx_dgrams.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        over = true;
        return false;
      }
    } else {
      // The stream has work while it exists, is not flow-control blocked, and has bytes or its FIN
      // left to send.
      bool has_stream =
          stream_id >= 0 && !stream_blocked && (stream_written < stream_total || !stream_fin_sent);
      ngtcp2_vec v{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (has_stream) {
        // Offset into block() matching the stream offset, never past the block's end: with 100000
        // of 200000 written, off is 34464 and left is min(100000, 65536 − 34464) = 31072.
        std::size_t off = static_cast<std::size_t>(stream_written % kBlock);
        std::size_t left = static_cast<std::size_t>(
            std::min<std::uint64_t>(stream_total - stream_written, kBlock - off));
        if (left > 0) {
          v = {const_cast<std::uint8_t*>(block().data()) + off, left};
          nvec = 1;
        }
        // FIN rides with the last chunk, or alone (left 0, nvec 0) once every byte is out.
        if (stream_written + left == stream_total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize used = -1;
      // With no stream work, id −1 still lets ngtcp2 write ACKs and control frames.
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, maxpkt, &used, flags,
                                    has_stream ? stream_id : -1, nvec ? &v : nullptr, nvec, ts);
      // Stops offering the stream until extend_max_stream_data clears the flag, then retries so
      // other frames still go out.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream_blocked = true;
        continue;
      }
      // used counts stream bytes taken into the packet even when the call returns WRITE_MORE.
      if (used >= 0 && has_stream) {
        stream_written += static_cast<std::uint64_t>(used);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream_written == stream_total) {
          stream_fin_sent = true;
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        over = true;
        return false;
      }
    }
    // 0 means ngtcp2 has nothing more it may send now, ending the loop before the budget.
    if (n == 0) break;
    std::size_t len = static_cast<std::size_t>(n);
    ++sent;
    ++packets_sent;
    if (in_batch > 0 && len > segment) {  // a segment larger than the first starts a new batch
      std::size_t prev = batch_len;
      if (!flush()) break;
      // The new packet sits right after the flushed batch at offset prev; moving it to buf's start
      // makes it the first of the next batch.
      std::memmove(buf.data(), buf.data() + prev, len);
    }
    // The first packet of a batch sets the size every later one in it must match, or undercut as
    // the last.
    if (in_batch == 0) segment = len;
    ++in_batch;
    batch_len += len;
    // A shorter segment must be the last of its batch.
    if (in_batch >= batch_cap || len < segment || batch_len + segment > kMaxGsoBytes) {
      if (!flush()) break;
    }
  }
  // Sends whatever is left; its result is dropped, so write() reports true even if this send would
  // block.
  flush();
  // The stats are read only to learn whether an RTT sample exists yet.
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  // Before the first RTT sample the pacer works from the 333 ms initial estimate.
  if (sent > 0 && cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return true;
}

// ---- callbacks shared by both roles ----

namespace detail {

// A server Conn (echo set) queues each datagram for write() to send straight back; otherwise it
// waits in rx_dgrams. The bytes are copied into the queue.
int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                  void* ud) {
  auto* c = of(ud);
  if (c->echo) {
    c->tx_dgrams.emplace_back(data, data + len);
  } else {
    c->rx_dgrams.emplace_back(data, data + len);
  }
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* ud) {
  of(ud)->handshake_done = true;
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t*, std::size_t len, void*, void*) {
  // Consumed at once: the credit goes straight back.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  // Bit 0x2 of a QUIC stream id marks a unidirectional stream; each one the peer finishes gives it
  // room to open one more.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && (id & 0x2)) {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);  // 0.12 never closes a peer's uni stream
  }
  return 0;
}

// Closing of our stream is taken as all its data and FIN acknowledged; other ids are ignored.
int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = of(ud);
  if (id == c->stream_id) c->stream_acked = true;
  return 0;
}

// New credit for our stream lets write() offer it again; other ids are ignored.
int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = of(ud);
  if (id == c->stream_id) c->stream_blocked = false;
  return 0;
}

void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)getrandom(dest, len, 0);
}

int get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                          std::size_t cidlen, void* ud) {
  // ngtcp2 refuses an id it already has (the write fails with a callback failure and the
  // connection is lost), and the client's ids are one byte: draw until this one is new.
  std::vector<ngtcp2_cid> current(ngtcp2_conn_get_num_scid(conn));
  ngtcp2_conn_get_scid(conn, current.data());
  cid->datalen = cidlen;
  for (bool clash = true; clash;) {
    (void)getrandom(cid->data, cidlen, 0);
    clash = std::any_of(current.begin(), current.end(),
                        [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid) != 0; });
  }
  (void)getrandom(token, NGTCP2_STATELESS_RESET_TOKENLEN, 0);
  // The server records each new id in its routing table through on_new_cid.
  if (of(ud)->on_new_cid) of(ud)->on_new_cid(*cid);
  return 0;
}

// The client gets client_initial and recv_retry, the server recv_client_initial; the rest, mostly
// ngtcp2's crypto helpers, are shared by both roles.
ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.stream_close = stream_close;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = recv_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// Allows 100 streams each way, 16 MiB per connection and 4 MiB per stream, a 30 s idle timeout and
// DATAGRAM frames up to 65535 bytes; recv_stream_data keeps the windows topped up.
void params(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  p.initial_max_data = 16 << 20;
  p.initial_max_stream_data_bidi_local = 4 << 20;
  p.initial_max_stream_data_bidi_remote = 4 << 20;
  p.initial_max_stream_data_uni = 4 << 20;
  p.max_idle_timeout = 30 * NGTCP2_SECONDS;
  p.max_datagram_frame_size = 65535;
}

// How ngtcp2's GnuTLS glue finds the connection from the session pointer: ref->user_data is the
// Conn.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; }

int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// TLS 1.3 only, with AES-GCM or ChaCha20-Poly1305, and without the middlebox compatibility mode
// that QUIC does not use.
const char* const kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";

}  // namespace detail

}  // namespace vesk_bench::raw
