/*
 * Adapts a room's shared cipher state to the room client's RpcFilter interface. RoomRpcFilter
 * passes the four user-data and message hooks to a CryptoRpcFilter that holds the state,
 * converting between the client's Bytes and the cipher's spans and vectors. Datagram sealing and
 * opening, and event and status notices, instead lock the state through that filter and call it
 * directly. An empty optional or an unexpected result is how every failure reaches the room
 * client, and make_filter is the only constructor exposed.
 */
#include "crypto_filter.hpp"

#include <optional>
#include <utility>
#include <vector>
#include <zef/crypto/cipher_state.hpp>

#include "join_result.hpp"

namespace vesk_voice::cipher {
namespace {

namespace rc = ruvo_client_lib;
using ruvo_common::Bytes;
using ruvo_common::api::PeerId;

// A non-owning span over b's bytes; it is valid only while b lives, which each caller below
// guarantees for the length of its call.
std::span<const std::uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

// Moves the cipher's output vector into Bytes without copying; nullopt stays nullopt, so an item
// the cipher rejected stays rejected.
std::optional<Bytes> owned(std::optional<std::vector<std::uint8_t>> out) {
  if (!out) return std::nullopt;
  return Bytes::from_vector(std::move(*out));
}

// Maps the room client's status onto the network layer's; Closed, and any value outside the
// switch, both end as kClosed.
network::RoomStatus status_of(rc::downstream::RoomStatus status) {
  switch (status) {
    case rc::downstream::RoomStatus::Joining:
      return network::RoomStatus::kJoining;
    case rc::downstream::RoomStatus::Joined:
      return network::RoomStatus::kJoined;
    case rc::downstream::RoomStatus::Closed:
      break;
  }
  return network::RoomStatus::kClosed;
}

// Error text for the datagram paths when locking the state yields nothing.
constexpr const char* kUnusable = "cipher unusable";

// Holds the shared state through filter_, so the state lives at least as long as any filter made
// from it.
class RoomRpcFilter final : public rc::room::RpcFilter {
 public:
  explicit RoomRpcFilter(std::shared_ptr<CipherState> state) : filter_(std::move(state)) {}

  // Each RPC hook takes ownership of data but lends the cipher only a view of it; the result is a
  // fresh buffer or nullopt.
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

  // On entry out holds a header up to body_start, then the plain body. For example, with a 5-byte
  // header and a 20-byte body, plain copies bytes 5..24, out shrinks to 5, and the cipher writes
  // into out after the header. On failure out keeps only the header.
  [[nodiscard]] std::expected<void, std::string> seal_datagram(std::vector<std::uint8_t>& out,
                                                               std::size_t body_start) override {
    // The cipher writes its output apart from its input: the plain body moves out first.
    const std::vector<std::uint8_t> plain(out.begin() + static_cast<std::ptrdiff_t>(body_start),
                                          out.end());
    // Only the header stays, so the buffer handed to the cipher holds no plaintext.
    out.resize(body_start);
    // An empty lock result means the state is unusable; the datagram then fails with kUnusable
    // instead of reaching the cipher.
    auto state = filter_.state()->lock();
    if (!state) return std::unexpected(kUnusable);
    if (auto sealed = (*state)->seal_datagram(plain, out); !sealed) {
      return std::unexpected(sealed.error().text());
    }
    return {};
  }
  [[nodiscard]] std::expected<Bytes, std::string> open_datagram(PeerId sender,
                                                                Bytes body) override {
    auto state = filter_.state()->lock();
    if (!state) return std::unexpected(kUnusable);
    // Opens the body as sent by sender.value; on error the cipher's own text is returned.
    auto plain = (*state)->open_datagram(sender.value, view(body));
    if (!plain) return std::unexpected(plain.error().text());
    return Bytes::from_vector(std::move(*plain));
  }
  void on_event(std::string_view text) override {
    // When the state cannot be locked, the event is dropped without any error.
    if (auto state = filter_.state()->lock()) (*state)->cipher.on_event(text);
  }
  void on_status(rc::downstream::RoomStatus status, std::string_view reason) override {
    // A status change reaches the cipher as an event text, on the same path as on_event.
    on_event(network::status_changed_text(status_of(status), reason));
  }

 private:
  // The cipher library's filter over CipherRoomCallbacks; it serves the four RPC hooks and gives
  // the datagram methods the state() they lock.
  zef::crypto::CryptoRpcFilter<CipherRoomCallbacks> filter_;
};

}  // namespace

// Returns the concrete filter as the room client's base interface.
std::shared_ptr<rc::room::RpcFilter> make_filter(std::shared_ptr<CipherState> state) {
  return std::make_shared<RoomRpcFilter>(std::move(state));
}

}  // namespace vesk_voice::cipher
