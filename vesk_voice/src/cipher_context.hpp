// The way back from a room's cipher into its room.
//
// A cipher state is shared by the room's filter, its sink, VeskRoom.send_datagram and the
// VeskCipher, so it must not own the room. It holds only a key (CipherRoomCallbacks); the room
// registers a CipherContext (weak room handle, sending end of its event-text queue) under that
// key in CONTEXTS when it is joined, and removes it when the VeskRoom is released. Once the
// entry or the room is gone, the callbacks do nothing.
//
// Lock order: VeskCipher's inner mutex, then the CipherState mutex, then CONTEXTS. The
// callbacks run with the state's mutex held and only push a text or queue a room request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_client_lib/room/room.hpp>
#include <span>
#include <string>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/error.hpp>

#include "py/async_queue.hpp"

namespace vesk_voice::cipher {

struct CipherContext {
  std::weak_ptr<ruvo_client_lib::room::Room> room;
  std::shared_ptr<py::AsyncQueue<std::string>> events;
};

// CONTEXTS: the process-wide registry of contexts by key (weak entries).
void register_context(std::uint64_t key, const std::shared_ptr<CipherContext>& context);
void unregister_context(std::uint64_t key);
// The context when the key is registered and its context still alive.
std::shared_ptr<CipherContext> lookup_context(std::uint64_t key);

// NEXT_KEY: a new context key (1, 2, ...), one per binding, never reused.
std::uint64_t next_key();

struct CipherRoomCallbacks {
  std::uint64_t key = 0;

  // Queues {"PeerChanged":{"peer_id":N,"user_data":V}} on the room's event stream: a peer
  // whose user data became readable after a password change. "invalid format" when the text
  // cannot be built; success without a registered context.
  std::expected<void, zef::crypto::CryptoError> set_user_data(std::uint32_t peer_id,
                                                              std::span<const std::uint8_t> data);
  // Asks the room to send the own user data again (queued, never waits).
  void resend_user_data();
};

using CipherState = zef::crypto::SharedCipherState<CipherRoomCallbacks>;

}  // namespace vesk_voice::cipher
