// Batched UDP I/O for the QUIC layer: recvmmsg to take in everything queued with one call
// (a short count says the socket is drained, so no read ends in EAGAIN) and, where the socket
// has GRO on, whole bursts per message; GSO (UDP_SEGMENT) to hand the kernel a burst of
// equal-sized packets with one call, falling back to one send per packet where it refuses.
#pragma once

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace ruvo_common::quic::detail {

// The largest UDP payload we take in. Announced to the peer as our max_udp_payload_size, so a
// conforming peer never sends more; a longer datagram is dropped as truncated.
inline constexpr std::size_t kMaxUdpPayload = 2048;

// The largest message one receive may take in with GRO: a whole GSO send of a peer.
inline constexpr std::size_t kMaxGroMessage = 65536;

// Turns on UDP_GRO on the socket: the kernel then hands over a burst of equal-sized datagrams
// from one peer (a GSO send on loopback, coalesced ones from a NIC) as one message, which
// spares it cutting the burst up and copying each piece. False where the kernel refuses.
bool enable_gro(int fd);

class UdpReceiveBatch {
 public:
  // Room for `capacity` messages of `slot` bytes each: kMaxUdpPayload for a socket without
  // GRO, kMaxGroMessage for one with it (a smaller slot would truncate its messages).
  explicit UdpReceiveBatch(std::size_t capacity, std::size_t slot = kMaxUdpPayload);
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  // Takes in up to `max` (at most capacity()) queued messages without blocking and returns
  // the datagrams they held: a GRO message is handed out as its datagrams. 0 when none was
  // queued. Errors other than "nothing queued" are reported through `ec`.
  std::size_t receive(int fd, std::error_code& ec, std::size_t max);
  // Fewer messages than asked were queued: the socket is drained, no further read is needed.
  bool drained() const { return drained_; }
  std::span<const std::uint8_t> data(std::size_t i) const;
  // Longer than kMaxUdpPayload, or cut by the kernel: longer than any packet we let a peer send.
  bool truncated(std::size_t i) const { return datagrams_[i].truncated; }
  asio::ip::udp::endpoint from(std::size_t i) const { return from_[datagrams_[i].message]; }
  std::size_t capacity() const { return msgs_.size(); }

 private:
  struct Datagram {
    std::size_t offset, len, message;
    bool truncated;
  };
  // The size of each datagram of message i: from its UDP_GRO control message, else the whole.
  std::size_t segment_size(std::size_t i) const;

  std::size_t slot_;
  std::unique_ptr<std::uint8_t[]> storage_;  // not zeroed: only touched pages cost
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<asio::ip::udp::endpoint> from_;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];  // the UDP_GRO segment size
  };
  std::vector<Control> control_;
  std::vector<Datagram> datagrams_;
  bool drained_ = false;
};

// Collects outgoing packets for one destination into runs of equal size (the last of a run
// may be shorter) and sends each run with one sendmsg.
class UdpSendBatch {
 public:
  UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Where the next packet of at most kMaxUdpPayload bytes goes. The run always has that room:
  // commit says when to flush (and may move the buffer, so take next() anew for each packet).
  std::uint8_t* next() { return buf_.get() + len_; }
  enum class Commit {
    More,   // room for another packet of the run
    Flush,  // the run is complete: flush it before the next packet
    Split,  // the packet is longer than the run's (a path MTU probe): flush the run, then it
  };
  // Records the packet of `len` bytes just written at next(). `full` is the size of a full
  // packet on the path: runs are full packets, only the last may be shorter.
  Commit commit(std::size_t len, std::size_t full);
  bool empty() const { return len_ == 0 && tail_ == 0; }
  const std::uint8_t* data() const { return buf_.get(); }
  std::size_t size() const { return len_; }  // the run, without the split-off packet
  std::size_t segment() const { return segment_; }
  const std::uint8_t* tail() const { return buf_.get() + len_; }
  std::size_t tail_size() const { return tail_; }  // the packet after a Split, else 0
  void clear() { len_ = segment_ = count_ = tail_ = 0; }

  enum class Sent { All, WouldBlock };
  // Sends packets laid back to back, `segment` bytes each (the last may be shorter): one
  // sendmsg with UDP_SEGMENT, or one send per packet without GSO. WouldBlock: `done` leading
  // bytes went out, the rest is the caller's to retry once the socket is writable. Other
  // errors lose the packets (QUIC recovers). `datagrams` and `bytes` count what went out.
  Sent send_run(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                std::size_t len, std::size_t segment, std::size_t& done, std::size_t& datagrams,
                std::size_t& bytes);
  // One send per packet from now on, as for a kernel that refused UDP_SEGMENT.
  void disable_gso() { gso_ = false; }
  bool gso() const { return gso_; }

 private:
  // Not zeroed, and grown only as runs get longer: a connection that never sends a long run
  // (a handshake, voice) keeps a few KiB instead of a whole GSO run's 64 KiB.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t len_ = 0, segment_ = 0, count_ = 0, tail_ = 0;
  bool gso_ = true;
};

}  // namespace ruvo_common::quic::detail
