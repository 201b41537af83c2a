/*
 * Gives a room's cipher callbacks a way back to the room. CipherContext keeps a weak room handle
 * and an attached flag under its own mutex. attach and detach switch both together. The callbacks
 * either turn a peer's user data into an event text or ask the room to resend its own user data.
 * With no context, or no live attached room, they do nothing.
 */
#include "cipher_context.hpp"

#include <utility>
#include <zef/crypto/rpc.hpp>

namespace vesk_voice::cipher {

void CipherContext::attach(std::weak_ptr<ruvo_client_lib::room::Room> room) {
  std::lock_guard lock(mutex_);
  room_ = std::move(room);
  attached_ = true;
}

void CipherContext::detach() {
  std::lock_guard lock(mutex_);
  room_.reset();
  attached_ = false;
}

std::shared_ptr<ruvo_client_lib::room::Room> CipherContext::room() const {
  std::lock_guard lock(mutex_);
  return room_.lock();
}

// Only the attached flag is read under the lock; the text is pushed after the lock is released.
void CipherContext::push_event(std::string text) const {
  {
    std::lock_guard lock(mutex_);
    if (!attached_) return;
  }
  if (events_) events_->push(std::move(text));
}

std::expected<void, zef::crypto::CryptoError> CipherRoomCallbacks::set_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> data) {
  if (!context) return {};
  auto text = zef::crypto::rpc::create_update_user_data(peer_id, data);
  // Failure to build the event text is reported to the crypto code as invalid_format.
  if (!text) return std::unexpected(zef::crypto::CryptoError::invalid_format());
  context->push_event(std::move(*text));
  return {};
}

void CipherRoomCallbacks::resend_user_data() {
  if (!context) return;
  if (auto room = context->room()) room->resend_user_data();
}

}  // namespace vesk_voice::cipher
