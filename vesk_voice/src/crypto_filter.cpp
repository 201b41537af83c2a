#include "crypto_filter.hpp"

#include <optional>
#include <utility>
#include <vector>
#include <zef/crypto/cipher_state.hpp>

namespace vesk_voice::cipher {
namespace {

namespace rc = ruvo_client_lib;
using ruvo_common::Bytes;
using ruvo_common::api::PeerId;

std::span<const std::uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

std::optional<Bytes> owned(std::optional<std::vector<std::uint8_t>> out) {
  if (!out) return std::nullopt;
  return Bytes::from_vector(std::move(*out));
}

class RoomRpcFilter final : public rc::room::RpcFilter {
 public:
  explicit RoomRpcFilter(std::shared_ptr<CipherState> state) : filter_(std::move(state)) {}

  std::optional<Bytes> outgoing_user_data(Bytes data) override {
    return owned(filter_.outgoing_user_data(view(data)));
  }
  std::optional<Bytes> incoming_user_data(PeerId sender, Bytes data) override {
    return owned(filter_.incoming_user_data(sender.value, view(data)));
  }
  std::optional<Bytes> outgoing_message(Bytes data) override {
    return owned(filter_.outgoing_message(view(data)));
  }
  std::optional<Bytes> incoming_message(PeerId sender, Bytes data) override {
    return owned(filter_.incoming_message(sender.value, view(data)));
  }

 private:
  zef::crypto::CryptoRpcFilter<CipherRoomCallbacks> filter_;
};

}  // namespace

std::shared_ptr<rc::room::RpcFilter> make_filter(std::shared_ptr<CipherState> state) {
  return std::make_shared<RoomRpcFilter>(std::move(state));
}

}  // namespace vesk_voice::cipher
