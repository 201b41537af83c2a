// UserData: a peer's user data, or the payload of a message: `Structured` (one dynamic
// MessagePack value) or `Binary` (bytes; the packed form, which the RPC filter passes on).
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <span>
#include <string>
#include <variant>

namespace ruvo_common::api::ruvo::room {

class UserData {
 public:
  // The Binary form holding no bytes (a hello's default, left out when written).
  UserData() : v_(Bytes()) {}
  static UserData structured(msgpack::Value value) { return UserData(std::move(value)); }
  static UserData binary(Bytes bytes) { return UserData(std::move(bytes)); }

  bool is_structured() const { return v_.index() == 0; }
  const msgpack::Value* if_structured() const { return std::get_if<msgpack::Value>(&v_); }
  const Bytes* if_binary() const { return std::get_if<Bytes>(&v_); }
  // Exactly the Binary form with zero bytes.
  bool is_empty_binary() const {
    const Bytes* b = if_binary();
    return b && b->empty();
  }

  // Binary as bin8/16/32; Structured as the value itself.
  void write_msgpack(msgpack::Writer& w) const;

  // Any JSON value, as Structured (see json::to_msgpack). Every well-formed JSON value reads.
  [[nodiscard]] static std::expected<UserData, json::Error> from_json(const json::Value& value);

  // The JSON image for diagnostics: Binary as an array of its byte values, Structured as
  // json::from_msgpack gives it (which fails on map keys JSON cannot hold).
  [[nodiscard]] std::expected<json::Value, json::Error> to_json() const;

  // "Structured(<value>)" or "Binary([1, 2])".
  std::string debug_string() const;

  friend bool operator==(const UserData&, const UserData&) = default;

 private:
  explicit UserData(msgpack::Value v) : v_(std::move(v)) {}
  explicit UserData(Bytes b) : v_(std::move(b)) {}
  std::variant<msgpack::Value, Bytes> v_;
};

}  // namespace ruvo_common::api::ruvo::room
