// ConnectManager: the connect attempts of one connect cycle of a room. Each run either
// connects straight to the voice server named in the token (audience "sfu", with "cid" and
// "adr"), or first exchanges the token at the gateway and decides again with the new one.
// A failed run carries its text and the cycle's counts of runs and hard failures, from which
// the runner decides whether the room gives up.
//
//   failure                                         text                               class
//   the hello's token does not parse                "invalid initial token"            hard
//   the pool no longer exists                       "closed"                           hard
//   no session within 5 seconds                     "connect timeout"                  soft
//   the server rejected the hello                   "open room was rejected: {}"       hard
//   any other pool error                            its text                           soft
//   no gateway, or a token not meant for one        "token got rejected"               hard
//   gateway errors                                  their texts       see gateway.hpp
//   the gateway's token does not parse              "gateway returned invalid token"   hard
//   the gateway's token is similar to the current   "received similar token"           soft
//
// Logs under ruvo_client_lib::connect. Runs on the pool's thread inside the room's task.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/quic/connect.hpp>
#include <ruvo_common/token/claims.hpp>
#include <string>

namespace ruvo_client_lib::room {
class Room;
}

namespace ruvo_client_lib::connect {

inline constexpr std::chrono::seconds kConnectTimeout{5};

struct ConnectFailure {
  std::string message;
  std::uint64_t attempts = 0;
  std::uint64_t hard_failures = 0;
};

class ConnectManager {
 public:
  // Reads the relaxed certificate checks from the hello's parameter "__internal".
  ConnectManager(std::shared_ptr<room::Room> room, std::optional<std::string> gateway,
                 ruvo_common::api::ruvo::room::UserData user_data);

  // One attempt. Cancellable at every wait (the pending opening or gateway request is
  // abandoned).
  [[nodiscard]] asio::awaitable<std::expected<connection_pool::OpenSession, ConnectFailure>> run();

  bool should_contact_sfu(const ruvo_common::token::Claims& claims) const;
  // The stored hello without "__internal" and with this cycle's filtered user data.
  ruvo_common::api::ruvo::room::HelloRoom get_cleaned_up_hello() const;

  std::uint64_t attempts() const { return attempts_; }
  std::uint64_t direct_attempts() const { return direct_attempts_; }
  std::uint64_t hard_failures() const { return hard_failures_; }
  const std::optional<ruvo_common::quic::connect::ConnectOptions>& options() const {
    return options_;
  }

 private:
  ConnectFailure fail(std::string message, bool hard);
  [[nodiscard]] asio::awaitable<std::expected<connection_pool::OpenSession, ConnectFailure>>
  connect_to_sfu(const ruvo_common::token::Claims& claims, ruvo_common::uri::Uri server);

  std::shared_ptr<room::Room> room_;
  std::optional<std::string> gateway_;
  std::uint64_t attempts_ = 0;
  std::uint64_t direct_attempts_ = 0;
  std::uint64_t hard_failures_ = 0;
  std::optional<ruvo_common::quic::connect::ConnectOptions> options_;
  ruvo_common::api::ruvo::room::UserData user_data_;
};

}  // namespace ruvo_client_lib::connect
