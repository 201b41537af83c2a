/*
 * Builds the JSON text of a PeerChanged event carrying a peer id and its user data, converting the
 * user data to JSON where it can.
 */
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <utility>
#include <zef/crypto/rpc.hpp>

namespace zef::crypto::rpc {

namespace json = ruvo_common::json;
namespace msgpack = ruvo_common::msgpack;

[[nodiscard]] std::expected<std::string, json::Error> create_update_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  json::Value image;
  bool converted = false;
  // The user data is shown as JSON only if it decodes as msgpack (with a limit of 1024) and that
  // value converts to JSON.
  if (auto value = msgpack::decode_value(user_data, 1024)) {
    if (auto j = json::from_msgpack(*value)) {
      image = std::move(*j);
      converted = true;
    }
  }
  // Otherwise it is shown as an array of its byte values, for example bytes 1, 2 become [1,2].
  if (!converted) {
    json::Array bytes;
    bytes.reserve(user_data.size());
    for (std::uint8_t b : user_data) bytes.emplace_back(b);
    image = json::Value(std::move(bytes));
  }
  json::Object body;
  body.emplace_back("peer_id", json::Value(peer_id));
  body.emplace_back("user_data", std::move(image));
  json::Object event;
  event.emplace_back("PeerChanged", json::Value(std::move(body)));
  return json::write(json::Value(std::move(event)));
}

}  // namespace zef::crypto::rpc
