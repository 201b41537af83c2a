#include "raw_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vesk_bench::raw {

bool tune_receive(int fd) {
  // Loopback delivers a GSO send as fast as the sender makes it: the default 208 KiB holds
  // about one and a half sends once each packet is its own buffer, and overflow is loss.
  int rcvbuf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ReceiveBatch::ReceiveBatch(std::size_t messages)
    : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(messages * kMessageBytes)),
      iov_(messages),
      msgs_(messages),
      from_(messages),
      control_(messages) {
  for (std::size_t i = 0; i < messages; ++i) {
    iov_[i] = {storage_.get() + i * kMessageBytes, kMessageBytes};
  }
}

std::size_t ReceiveBatch::receive_messages(int fd) {
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    // The kernel overwrites the lengths and flags: set them again for every call.
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof from_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].bytes;
    h.msg_controllen = sizeof control_[i].bytes;
    h.msg_flags = 0;
  }
  for (;;) {
    int n =
        ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::size_t ReceiveBatch::segment_size(std::size_t i) const {
  auto& h = msgs_[i].msg_hdr;
  for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      return seg > 0 ? static_cast<std::size_t>(seg) : 0;
    }
  }
  return 0;
}

}  // namespace vesk_bench::raw
