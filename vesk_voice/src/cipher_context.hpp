// The way back from a room's cipher into its room.
//
// A cipher state is shared by the room's cipher hook and the VeskCipher, so it must not own
// the room. Its callbacks hold the room's CipherContext: the sending end of the room's
// event-text queue, and a weak room handle that the binding attaches once the room client has
// made the room and detaches when the VeskRoom is released. Without a room the callbacks do
// nothing.
//
// Lock order: VeskCipher's inner mutex, then the CipherState mutex, then the context's own
// (a leaf). The callbacks run with the state's mutex held and only push a text or queue a room
// request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <ruvo_client_lib/room/room.hpp>
#include <span>
#include <string>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/error.hpp>

#include "py/async_queue.hpp"

namespace vesk_voice::cipher {

class CipherContext {
 public:
  explicit CipherContext(std::shared_ptr<py::AsyncQueue<std::string>> events)
      : events_(std::move(events)) {}

  void attach(std::weak_ptr<ruvo_client_lib::room::Room> room);
  void detach();
  // The attached room while it lives.
  std::shared_ptr<ruvo_client_lib::room::Room> room() const;
  // Pushes an event text while a room is attached.
  void push_event(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<ruvo_client_lib::room::Room> room_;
  bool attached_ = false;
  std::shared_ptr<py::AsyncQueue<std::string>> events_;
};

struct CipherRoomCallbacks {
  std::shared_ptr<CipherContext> context;

  // Queues {"PeerChanged":{"peer_id":N,"user_data":V}} on the room's event stream: a peer
  // whose user data became readable after a password change. "invalid format" when the text
  // cannot be built; success without an attached room.
  [[nodiscard]] std::expected<void, zef::crypto::CryptoError> set_user_data(
      std::uint32_t peer_id, std::span<const std::uint8_t> data);
  // Asks the room to send the own user data again (queued, never waits).
  void resend_user_data();
};

using CipherState = zef::crypto::SharedCipherState<CipherRoomCallbacks>;

}  // namespace vesk_voice::cipher
