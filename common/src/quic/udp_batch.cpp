#include "quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // Linux 4.18
#endif
#ifndef UDP_GRO
#define UDP_GRO 104  // Linux 5.0
#endif

namespace ruvo_common::quic::detail {

namespace {

// The kernel takes at most 64 segments and 64 KiB (less the headers) per GSO send.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxRunBytes = 65000;
// Room for a few packets to start with; runs beyond that double it, up to a whole run.
constexpr std::size_t kInitialCapacity = 4 * kMaxUdpPayload;
constexpr std::size_t kMaxCapacity = kMaxRunBytes + kMaxUdpPayload;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

bool enable_gro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

UdpReceiveBatch::UdpReceiveBatch(std::size_t capacity, std::size_t slot)
    : slot_(slot),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * slot)),
      iov_(capacity),
      msgs_(capacity),
      from_(capacity),
      control_(capacity) {
  datagrams_.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    iov_[i] = {storage_.get() + i * slot_, slot_};
    msgs_[i].msg_hdr.msg_name = from_[i].data();
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = control_[i].bytes;
  }
}

std::size_t UdpReceiveBatch::receive(int fd, std::error_code& ec, std::size_t max) {
  ec.clear();
  datagrams_.clear();
  drained_ = true;
  max = std::min(max, msgs_.size());
  // The kernel writes back only the lengths (and flags): the rest was set up once.
  for (std::size_t i = 0; i < max; ++i) {
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    msgs_[i].msg_hdr.msg_controllen = sizeof control_[i].bytes;
  }
  int n;
  for (;;) {
    n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (!would_block(errno)) ec = std::error_code(errno, std::system_category());
    return 0;
  }
  drained_ = static_cast<std::size_t>(n) < max;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    from_[i].resize(msgs_[i].msg_hdr.msg_namelen);
    const std::size_t len = std::min<std::size_t>(msgs_[i].msg_len, slot_);
    const bool cut = (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    const std::size_t segment = segment_size(i);
    if (len == 0 || segment == 0) {  // an empty datagram: the caller decides
      datagrams_.push_back({i * slot_, 0, i, cut});
      continue;
    }
    // All datagrams of a GRO message have the segment size but the last, which may be
    // shorter. Of a message the kernel cut off, the last piece may be part of a datagram.
    for (std::size_t off = 0; off < len; off += segment) {
      const std::size_t piece = std::min(segment, len - off);
      const bool last = off + piece == len;
      datagrams_.push_back({i * slot_ + off, piece, i, (cut && last) || piece > kMaxUdpPayload});
    }
  }
  return datagrams_.size();
}

std::size_t UdpReceiveBatch::segment_size(std::size_t i) const {
  const msghdr& h = msgs_[i].msg_hdr;
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) return static_cast<std::size_t>(size);
    }
  }
  return msgs_[i].msg_len;
}

std::span<const std::uint8_t> UdpReceiveBatch::data(std::size_t i) const {
  return {storage_.get() + datagrams_[i].offset, datagrams_[i].len};
}

UdpSendBatch::UdpSendBatch()
    : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kInitialCapacity)),
      capacity_(kInitialCapacity) {}

UdpSendBatch::Commit UdpSendBatch::commit(std::size_t len, std::size_t full) {
  if (count_ > 0 && len > segment_) {
    tail_ = len;
    return Commit::Split;
  }
  if (count_ == 0) segment_ = len;
  ++count_;
  len_ += len;
  // A run starts with a full packet (a short first one goes alone) and ends with the first
  // shorter one, or when another packet of its size would not fit one send. A longer one
  // (a probe) is split off above, so the run's own size is the one to test.
  bool done = !gso_ || len < full || len < segment_ || count_ >= kMaxSegments ||
              len_ + segment_ > kMaxRunBytes;
  if (!done && len_ + kMaxUdpPayload > capacity_) {
    std::size_t grown = std::min(2 * capacity_, kMaxCapacity);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  return done ? Commit::Flush : Commit::More;
}

UdpSendBatch::Sent UdpSendBatch::send_run(int fd, const asio::ip::udp::endpoint& to,
                                          const std::uint8_t* data, std::size_t len,
                                          std::size_t segment, std::size_t& done,
                                          std::size_t& datagrams, std::size_t& bytes) {
  done = 0;
  if (len > segment && gso_) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) {
        done = len;
        datagrams += (len + segment - 1) / segment;
        bytes += len;
        return Sent::All;
      }
      if (errno == EINTR) continue;
      if (would_block(errno)) return Sent::WouldBlock;
      break;
    }
    // EIO (no checksum offload), EINVAL or ENOPROTOOPT (no GSO): one packet per send from
    // now on; this run goes out that way below.
    gso_ = false;
  }
  while (done < len) {
    std::size_t n = std::min(segment, len - done);
    ssize_t rv = ::sendto(fd, data + done, n, 0, to.data(), static_cast<socklen_t>(to.size()));
    if (rv < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) return Sent::WouldBlock;
    } else {
      ++datagrams;
      bytes += n;
    }
    done += n;  // sent, or lost to another error
  }
  return Sent::All;
}

}  // namespace ruvo_common::quic::detail
