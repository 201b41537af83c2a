// CipherState: the cipher of one bound room, shared behind one mutex by the room's cipher hook
// (CryptoRpcFilter: its RPC traffic and its datagrams both ways) and the password holder.
// SharedCipherState is that mutex; CipherState's operations assume it is held.
//
// The filter operations return an owned buffer, or nothing to reject outgoing user data or
// drop an incoming item; the datagram operations work on bodies behind the session prefix and
// return the error for the caller to raise (sending) or drop on (receiving). Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/bytes_builder.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>
#include <zef/crypto/cipher.hpp>
#include <zef/crypto/envelope.hpp>
#include <zef/crypto/error.hpp>

namespace zef::crypto {

template <RoomCallbacks Callbacks>
class CipherState {
 public:
  using Buffer = std::vector<std::uint8_t>;

  explicit CipherState(CipherImpl<Callbacks> impl) : cipher(std::move(impl)) {}

  // An outgoing datagram body (behind its session prefix) sealed into `out`, whose first
  // `header_size` bytes already hold its plain header as the caller read it; `content` is the
  // rest, apart from `out`. With a header_size of 0, `content` is the whole body and its header
  // is read here. `out` holds at least header_size + content.size() + kDatagramOverhead
  // bytes; the length written.
  [[nodiscard]] std::expected<std::size_t, CryptoError> seal_datagram(
      std::size_t header_size, std::span<const std::uint8_t> content, std::span<std::uint8_t> out) {
    auto n = header_size == 0
                 ? cipher.encryption.encrypt_datagram(content, out)
                 : cipher.encryption.encrypt_datagram_content(header_size, content, out);
    cipher.check_key_rotation();
    return n;
  }

  // The body of a received datagram from `peer_id` (behind its session prefix), opened. A
  // body that no other Bytes shares is opened where it lies, and the result is a slice of it;
  // otherwise into shared bytes of one allocation.
  [[nodiscard]] std::expected<ruvo_common::Bytes, CryptoError> open_datagram(
      std::uint32_t peer_id, ruvo_common::Bytes body) {
    if (std::uint8_t* data = body.sole_owner_data()) {
      auto opened = cipher.decryption.decrypt_datagram_in_place(
          peer_id, std::span<std::uint8_t>(data, body.size()));
      cipher.check_key_rotation();
      if (!opened) return std::unexpected(opened.error());
      return std::move(body).narrow(opened->offset, opened->offset + opened->size);
    }
    ruvo_common::BytesBuilder out(body.size());
    auto n = cipher.decryption.decrypt_datagram(peer_id, body.span(), out.span());
    cipher.check_key_rotation();
    if (!n) return std::unexpected(n.error());
    return std::move(out).freeze(*n);
  }

  // The own plain user data as it is to be sent. A pending key rotation makes the new own key
  // first, so this user data is the first payload under it.
  std::optional<Buffer> outgoing_user_data(std::span<const std::uint8_t> data) {
    if (cipher.rotation_pending) {
      auto fresh = Encryption::create(cipher.master_key);
      if (!fresh) return std::nullopt;
      cipher.encryption = std::move(*fresh);
      cipher.rotation_pending = false;
    }
    Buffer out(data.size() + kUserDataOverhead);
    auto n = cipher.encryption.encrypt_user_data(data, out);
    cipher.check_key_rotation();
    return finish(std::move(out), n);
  }

  std::optional<Buffer> incoming_user_data(std::uint32_t peer_id,
                                           std::span<const std::uint8_t> data) {
    Buffer out(data.size());
    return finish(std::move(out), cipher.decryption.decrypt_user_data(peer_id, data, out));
  }

  std::optional<Buffer> outgoing_message(std::span<const std::uint8_t> data) {
    Buffer out(data.size() + kMessageOverhead);
    auto n = cipher.encryption.encrypt_message(data, out);
    cipher.check_key_rotation();
    return finish(std::move(out), n);
  }

  std::optional<Buffer> incoming_message(std::uint32_t peer_id,
                                         std::span<const std::uint8_t> data) {
    Buffer out(data.size());
    return finish(std::move(out), cipher.decryption.decrypt_message(peer_id, data, out));
  }

  CipherImpl<Callbacks> cipher;

 private:
  static std::optional<Buffer> finish(Buffer out,
                                      const std::expected<std::size_t, CryptoError>& n) {
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
  }
};

// The one mutex over a room's CipherState. A fault that unwinds through a locked section
// poisons it for good: later locks give nothing, and the callers drop their item.
template <RoomCallbacks Callbacks>
class SharedCipherState {
 public:
  explicit SharedCipherState(CipherState<Callbacks> state) : state_(std::move(state)) {}

  class Guard {
   public:
    CipherState<Callbacks>& operator*() const { return owner_->state_; }
    CipherState<Callbacks>* operator->() const { return &owner_->state_; }
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    friend class SharedCipherState;
    explicit Guard(SharedCipherState* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    SharedCipherState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks; nothing (and unlocked again) when the state is poisoned.
  std::optional<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Runs `f` on the state under the lock; nothing when the state is poisoned. A fault thrown
  // by `f` poisons the state and unwinds on. For the per-datagram paths: a Guard asks the C++
  // runtime for its count of uncaught exceptions (a thread-local lookup) twice per lock.
  template <class F>
  auto with_lock(F&& f) -> std::optional<std::invoke_result_t<F, CipherState<Callbacks>&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<F>(f)(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  CipherState<Callbacks> state_;
};

}  // namespace zef::crypto
