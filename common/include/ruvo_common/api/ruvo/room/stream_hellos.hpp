// The first value on each WebTransport stream of a room session: BidiHello (the client's join
// hello on the room stream), BidiHelloResponse (the server's answer: Ok, or Rejected with a
// message) and UniHello (a reliable peer socket's stream, carrying its HelloSocket).
//
// Written as maps keyed by name ({"Room": {...}}, {"Socket": {"address": .., "priority": ..,
// "label": ..}}); read under the record rules of msgpack/record.hpp (maps or arrays, names or
// indices, unknown keys skipped, nesting limit).
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/socket_address.hpp>
#include <span>
#include <string>
#include <variant>

namespace ruvo_common::api::ruvo::room {

struct HelloSocket {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;

  // {"address": u, "priority": i, "label": i}, integers in their smallest forms.
  void write_msgpack(msgpack::Writer& w) const;
  [[nodiscard]] static std::expected<HelloSocket, msgpack::ReadError> read(msgpack::Reader& r);

  friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

// {"Room": HelloRoom}. Borrows the hello it writes.
struct BidiHello {
  const HelloRoom& room;
  void write_msgpack(msgpack::Writer& w) const;
};

struct BidiHelloResponse {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Ok, Rejected> answer;

  [[nodiscard]] static std::expected<BidiHelloResponse, msgpack::ReadError> read(
      msgpack::Reader& r);
  // Exactly one value: "trailing bytes" when bytes follow it.
  [[nodiscard]] static std::expected<BidiHelloResponse, msgpack::ReadError> decode(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const BidiHelloResponse&, const BidiHelloResponse&) = default;
};

// {"Socket": HelloSocket}.
struct UniHello {
  HelloSocket socket;

  void write_msgpack(msgpack::Writer& w) const;
  [[nodiscard]] static std::expected<UniHello, msgpack::ReadError> read(msgpack::Reader& r);
  [[nodiscard]] static std::expected<UniHello, msgpack::ReadError> decode(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const UniHello&, const UniHello&) = default;
};

}  // namespace ruvo_common::api::ruvo::room
