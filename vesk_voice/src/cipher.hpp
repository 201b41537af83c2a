// VeskCipher: the room password of end-to-end encryption, and its binding to one room.
//
// A VeskCipher holds the master key derived from its password. Its first join binds it: the
// join makes the room's CipherState (own key, peer keys, peer status) and keeps it in the
// cipher, so that set_password and peer_status reach the room's state. A cipher serves that one
// room for the rest of its life.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <span>
#include <zef/crypto/master_key.hpp>

#include "cipher_context.hpp"
#include "error.hpp"
#include "py/ref.hpp"

namespace vesk_voice::cipher {

// What a VeskCipher shares with every copy of its handle. Lock order: `mutex`, then the bound
// state's mutex.
struct CipherInner {
  std::mutex mutex;
  std::optional<zef::crypto::MasterKey> master_key;
  std::shared_ptr<CipherState> bound;  // set by the first join, never cleared

  struct Bound {
    std::uint64_t key;
    std::shared_ptr<CipherState> state;
  };
  // With `mutex` held: the room's new cipher state under a fresh context key. "cipher is
  // already bound to another room" when bound before; the crypto error's text when the own
  // key cannot be made.
  std::expected<Bound, error::VeskError> bind();
};

// The cipher of one joined room, as the VeskRoom keeps it.
struct RoomCipher {
  std::shared_ptr<CipherState> state;
  std::shared_ptr<CipherContext> context;
  std::uint64_t key = 0;
};

// The datagram as it goes out: encrypted behind its session prefix (VeskError with the crypto
// error's text). A poisoned state is a fault.
std::expected<ruvo_common::Bytes, error::VeskError> encrypt_datagram(
    CipherState& state, std::span<const std::uint8_t> datagram);

// The inner state of a VeskCipher object, or nullptr with TypeError raised (GIL held).
std::shared_ptr<CipherInner> inner_of(PyObject* cipher);

// The class; borrowed, nullptr with an error.
PyTypeObject* cipher_class();

}  // namespace vesk_voice::cipher
