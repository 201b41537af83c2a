// The "room" mode: a room server on top of the WebTransport mode. Clients join rooms with
// the join hello, get peer ids and room events, call the server on the room stream, and
// their media datagrams are forwarded to the other peers by channel mask, and peer socket
// streams and datagrams to the peer they address. Tests script what
// each new connection does (behaviours) and inject raw bytes. README.md documents the
// commands and events.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ruvo_common/ed25519.hpp>
#include <ruvo_common/token/token.hpp>
#include <string>

#include "session.hpp"

namespace vesk_test_server {

class RoomConnection;

// What one connection does (README: "Behaviours").
struct Behaviour {
  std::string connect;  // CONNECT reply override; empty: wt_config's
  std::string hello = "accept";
  std::string message;
  std::string data;
  std::uint64_t code = 0;
  std::string reason;
  std::uint64_t delay_ms = 0;
  bool same_write = false;
  std::string after_answer;
};
[[nodiscard]] std::expected<Behaviour, std::string> behaviour_from_json(const json& j);

class RoomMode : public ModeState {
 public:
  explicit RoomMode(ServerContext& ctx);
  asio::awaitable<std::optional<json>> on_control(ServerContext& ctx, const json& cmd) override;

  // The next connection's behaviour (the default when none is queued).
  Behaviour next_behaviour();

  struct Grant {
    std::string room_id;
    std::uint32_t peer_id = 0;  // 0: a new one
    std::string customer;
    std::string claims;  // the claims JSON of the token that admitted the peer
  };
  // Checks a hello's token for the room it names; the refusal's text otherwise.
  [[nodiscard]] std::expected<Grant, std::string> admit(
      const std::string& token, const std::optional<std::string>& room_id) const;
  std::uint32_t new_peer_id() { return next_peer_id_++; }
  bool peer_id_in_use(std::uint32_t id) const;

  std::map<std::uint32_t, std::shared_ptr<RoomConnection>>& room(const std::string& id) {
    return rooms_[id];
  }
  void drop_room_if_empty(const std::string& id);
  void grant_reconnect(std::string token, Grant grant) { reconnect_[std::move(token)] = grant; }
  // A token for the client to come back with: the grant's claims signed with the access key
  // (else a key this server makes at start), so that it reads like any access token (the client
  // takes its server address and customer from it).
  std::string reconnect_token(const Grant& grant) const;

  bool datagram_events() const { return datagram_events_; }
  struct Counters {
    std::uint64_t received = 0, forwarded = 0, malformed = 0, unforwarded = 0;
  };
  Counters& counters() { return counters_; }

 private:
  ServerContext& ctx_;
  ruvo_common::token::KeyMap keys_;
  ruvo_common::ed25519::KeyPair reconnect_key_;
  std::deque<Behaviour> fifo_;
  std::map<std::string, std::map<std::uint32_t, std::shared_ptr<RoomConnection>>> rooms_;
  std::map<std::string, Grant> reconnect_;
  std::uint32_t next_peer_id_ = 1;
  bool datagram_events_ = false;
  Counters counters_;
};

std::shared_ptr<ModeState> make_room_mode(ServerContext& ctx);
std::unique_ptr<ConnectionHandler> make_room_handler(ServerContext& ctx);

}  // namespace vesk_test_server
