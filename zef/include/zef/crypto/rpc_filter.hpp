// CryptoRpcFilter: a room's cipher hook over its shared cipher state. The four RPC operations
// seal and open user data and messages, the datagram operations seal and open voice datagram
// bodies, and a peer that left or a room that was left makes the cipher forget keys.
//
// Each operation takes the state's one lock (after the room's hello lock, when the room client
// holds that). The event calls only erase or clear peer keys, and no event is parsed here; the
// most a room event costs under the lock is one AES-GCM pass over its own message or user data
// (a room value: at most 1 MiB, well under a millisecond). A poisoned state, like every
// failure of the cipher, gives nothing, so the room client drops the item (an outgoing
// datagram fails with "cipher unusable").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/room/cipher_hook.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/envelope.hpp>

namespace zef::crypto {

inline constexpr const char* kCipherUnusable = "cipher unusable";

template <RoomCallbacks Callbacks>
class CryptoRpcFilter final : public ruvo_common::room::RpcFilter {
 public:
  using Bytes = ruvo_common::Bytes;
  using PeerId = ruvo_common::api::PeerId;

  // What the RPC operations add at most (the envelope at its largest), also for a room whose
  // hook is still to be made.
  static constexpr ruvo_common::room::FilterOverhead kRpcOverhead{kUserDataGrowth, kMessageGrowth};

  explicit CryptoRpcFilter(std::shared_ptr<SharedCipherState<Callbacks>> state)
      : state_(std::move(state)) {}

  std::optional<Bytes> outgoing_user_data(Bytes data) override {
    auto guard = state_->lock();
    if (!guard) return std::nullopt;
    return owned((*guard)->outgoing_user_data(data.span()));
  }
  std::optional<Bytes> incoming_user_data(PeerId sender, Bytes data) override {
    auto guard = state_->lock();
    if (!guard) return std::nullopt;
    return owned((*guard)->incoming_user_data(sender.value, data.span()));
  }
  std::optional<Bytes> outgoing_message(Bytes data) override {
    auto guard = state_->lock();
    if (!guard) return std::nullopt;
    return owned((*guard)->outgoing_message(data.span()));
  }
  std::optional<Bytes> incoming_message(PeerId sender, Bytes data) override {
    auto guard = state_->lock();
    if (!guard) return std::nullopt;
    return owned((*guard)->incoming_message(sender.value, data.span()));
  }

  ruvo_common::room::FilterOverhead rpc_overhead() const override { return kRpcOverhead; }
  std::size_t datagram_overhead() const override { return kDatagramOverhead; }
  [[nodiscard]] std::expected<std::size_t, std::string> seal_datagram(
      std::size_t header_size, std::span<const std::uint8_t> content,
      std::span<std::uint8_t> out) override {
    auto n = state_->with_lock([&](CipherState<Callbacks>& state) {
      return state.seal_datagram(header_size, content, out);
    });
    if (!n) return std::unexpected(kCipherUnusable);
    if (!*n) return std::unexpected(n->error().text());
    return **n;
  }
  [[nodiscard]] std::expected<Bytes, std::string> open_datagram(PeerId sender,
                                                                Bytes body) override {
    auto plain = state_->with_lock([&](CipherState<Callbacks>& state) {
      return state.open_datagram(sender.value, std::move(body));
    });
    if (!plain) return std::unexpected(kCipherUnusable);
    if (!*plain) return std::unexpected(plain->error().text());
    return std::move(**plain);
  }
  void peer_left(PeerId peer) override {
    if (auto guard = state_->lock()) (*guard)->cipher.peer_left(peer.value);
  }
  void room_left() override {
    if (auto guard = state_->lock()) (*guard)->cipher.room_left();
  }

  const std::shared_ptr<SharedCipherState<Callbacks>>& state() const { return state_; }

 private:
  static std::optional<Bytes> owned(std::optional<std::vector<std::uint8_t>> out) {
    if (!out) return std::nullopt;
    return Bytes::from_vector(std::move(*out));
  }

  std::shared_ptr<SharedCipherState<Callbacks>> state_;
};

}  // namespace zef::crypto
