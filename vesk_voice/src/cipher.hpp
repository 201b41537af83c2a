// VeskCipher: the room password of end-to-end encryption, and its binding to one room.
//
// A VeskCipher holds the master key derived from its password. Its first join binds it: the
// join makes the room's CipherState (own key, peer keys, peer status) and keeps it in the
// cipher, so that set_password and peer_status reach the room's state. A cipher serves that one
// room for the rest of its life.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <span>
#include <vector>
#include <zef/crypto/cipher.hpp>
#include <zef/crypto/error.hpp>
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
  // Password changes in the order they were called (1, 2, ...), and the one in force (under
  // `mutex`). Each derives its key unlocked, so they may finish in any order.
  std::atomic<std::uint64_t> password_calls{0};
  std::uint64_t password_in_force = 0;

  // With `mutex` held: the room's new cipher state, reaching its room through `context`.
  // "cipher is already bound to another room" when bound before; the crypto error's text when
  // the own key cannot be made.
  [[nodiscard]] std::expected<std::shared_ptr<CipherState>, error::VeskError> bind(
      std::shared_ptr<CipherContext> context);

  // Takes both locks, briefly: what a change to `key` needs of the room's state (none when not
  // bound).
  std::vector<zef::crypto::decryption::PeerMaterial> materials_for(
      const std::optional<zef::crypto::MasterKey>& key);
  // Takes both locks: puts password change number `call`, derived ahead, in force, in the
  // room's state too when bound, unless a later call's key is in force already.
  void install(std::uint64_t call, zef::crypto::PasswordChange change);
};

// The cipher of one joined room, as the VeskRoom keeps it.
struct RoomCipher {
  std::shared_ptr<CipherState> state;
  std::shared_ptr<CipherContext> context;
};

// The inner state of a VeskCipher object, or nullptr with TypeError raised (GIL held).
std::shared_ptr<CipherInner> inner_of(PyObject* cipher);

// The class; borrowed, nullptr with an error.
PyTypeObject* cipher_class();

}  // namespace vesk_voice::cipher
