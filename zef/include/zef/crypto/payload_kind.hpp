// PayloadKind: which kind of protected item an envelope carries. The kind selects the own
// key's counter, the receiver's replay window and byte 5 of the nonce, so an envelope moved
// from one kind of item to another never authenticates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zef::crypto {

enum class PayloadKind : std::uint8_t {
  Datagram = 0,  // voice datagrams: window of 32 slots, nonce byte 1
  UserData = 1,  // a peer's user data: window of 0 slots (strictly increasing), nonce byte 2
  Message = 2,   // room messages: window of 0 slots, nonce byte 3
};

inline constexpr std::size_t kPayloadKinds = 3;

constexpr std::size_t index_of(PayloadKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace zef::crypto
