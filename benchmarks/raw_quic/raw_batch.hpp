// Batched receiving for the bare loop: recvmmsg into buffers kept for the socket's life, and
// UDP GRO, with which the kernel hands over a whole GSO send from loopback as one message
// instead of cutting it into one buffer per packet.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk_bench::raw {

// Turns on UDP GRO and asks for a 4 MiB receive buffer (the kernel grants at most
// net.core.rmem_max). False if GRO is refused; messages then hold one packet each.
bool tune_receive(int fd);

class ReceiveBatch {
 public:
  // The largest message GRO hands over: one GSO send, at most 64 KiB.
  static constexpr std::size_t kMessageBytes = 65536;

  explicit ReceiveBatch(std::size_t messages);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t capacity() const { return msgs_.size(); }

  // Takes in up to capacity() messages with one recvmmsg and calls
  // on_packet(data, len, from, from_len) for every packet in them, in order. Returns the
  // number of messages; fewer than capacity() means the socket is drained.
  template <class OnPacket>
  std::size_t receive(int fd, OnPacket&& on_packet) {
    std::size_t got = receive_messages(fd);
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint8_t* data = buffer(i);
      std::size_t len = msgs_[i].msg_len;
      std::size_t seg = segment_size(i);
      if (seg == 0 || seg > len) seg = len;
      for (std::size_t off = 0; off < len; off += seg) {
        on_packet(data + off, std::min(seg, len - off), from_[i], msgs_[i].msg_hdr.msg_namelen);
      }
    }
    return got;
  }

 private:
  std::size_t receive_messages(int fd);
  std::size_t segment_size(std::size_t i) const;
  const std::uint8_t* buffer(std::size_t i) const { return storage_.get() + i * kMessageBytes; }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<sockaddr_storage> from_;
  // One cmsg slot per message for the GRO segment size.
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> control_;
};

}  // namespace vesk_bench::raw
