/*
 * Encodes and decodes the MessagePack hellos sent when a stream opens. A bidirectional hello
 * carries a room hello and is answered with Ok or Rejected, and a unidirectional hello carries a
 * socket. Enums are written as one-entry maps keyed by the variant name. Reads go through
 * msgpack::read_struct and msgpack::read_enum, which call back with the index of the field or
 * variant in the tables below. The decode entry points wrap read with a check that no bytes are
 * left over.
 */
#include <array>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <ruvo_common/msgpack/record.hpp>
#include <ruvo_common/msgpack/wire.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

using msgpack::ReadError;
using Result = std::expected<void, ReadError>;

// The callback in HelloSocket::read maps indexes 0, 1 and 2 to these names in this order, and
// write_msgpack writes the same three keys.
constexpr msgpack::Field kSocketFields[] = {{"address"}, {"priority"}, {"label"}};
constexpr msgpack::StructShape kSocketShape{"struct HelloSocket", kSocketFields};
// Ok has no fields, so its shape is empty and its body only has to be a valid empty struct.
constexpr msgpack::StructShape kOkShape{"struct variant BidiHelloResponse::Ok", {}};
constexpr msgpack::Field kRejectedFields[] = {{"message"}};
constexpr msgpack::StructShape kRejectedShape{"struct variant BidiHelloResponse::Rejected",
                                              kRejectedFields};
constexpr std::array<std::string_view, 2> kResponseVariants{"Ok", "Rejected"};
constexpr std::array<std::string_view, 1> kUniVariants{"Socket"};

// Reads one value and refuses the buffer if anything follows it, so a valid value with trailing
// bytes is an error, not a partial decode. A read failure is returned as it is.
template <class T>
[[nodiscard]] std::expected<T, ReadError> decode_whole(std::span<const std::uint8_t> bytes) {
  msgpack::Reader r(bytes);
  auto value = T::read(r);
  if (!value) return value;
  if (!r.at_end()) return std::unexpected(msgpack::errors::trailing_bytes());
  return value;
}

}  // namespace

void HelloSocket::write_msgpack(msgpack::Writer& w) const {
  // Always three pairs, so the header count is fixed.
  w.map_header(3);
  w.str("address");
  msgpack::write(w, address);
  w.str("priority").sint(priority);
  w.str("label").sint(label);
}

std::expected<HelloSocket, ReadError> HelloSocket::read(msgpack::Reader& r) {
  HelloSocket s;
  auto ok =
      msgpack::read_struct(r, kSocketShape, [&](std::size_t i, msgpack::Reader& fr) -> Result {
        switch (i) {
          case 0:
            return msgpack::read_number_into(fr, s.address.value);
          case 1:
            return msgpack::read_number_into(fr, s.priority);
          default:
            return msgpack::read_number_into(fr, s.label);
        }
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

void BidiHello::write_msgpack(msgpack::Writer& w) const {
  // Written as {"Room": room}, the single variant of the request.
  w.map_header(1).str("Room");
  room.write_msgpack(w);
}

std::expected<BidiHelloResponse, ReadError> BidiHelloResponse::read(msgpack::Reader& r) {
  BidiHelloResponse response;
  auto ok = msgpack::read_enum(
      r, kResponseVariants, [&](std::size_t i, msgpack::Reader& br, bool has_body) -> Result {
        // A bare variant name with no body is refused for both Ok and Rejected.
        if (!has_body)
          return std::unexpected(msgpack::errors::invalid_type("unit variant", "struct variant"));
        if (i == 0) {
          response.answer = Ok{};
          // The callback accepts any field index and stores nothing, since Ok carries no data.
          return msgpack::read_struct(br, kOkShape,
                                      [](std::size_t, msgpack::Reader&) -> Result { return {}; });
        }
        Rejected rejected;
        auto body = msgpack::read_struct(br, kRejectedShape,
                                         [&](std::size_t, msgpack::Reader& fr) -> Result {
                                           auto message = msgpack::read_string(fr);
                                           if (!message)
                                             return std::unexpected(std::move(message.error()));
                                           rejected.message = std::move(*message);
                                           return {};
                                         });
        if (!body) return body;
        // answer is set only after the body has been read in full.
        response.answer = std::move(rejected);
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return response;
}

std::expected<BidiHelloResponse, ReadError> BidiHelloResponse::decode(
    std::span<const std::uint8_t> bytes) {
  return decode_whole<BidiHelloResponse>(bytes);
}

void UniHello::write_msgpack(msgpack::Writer& w) const {
  w.map_header(1).str("Socket");
  socket.write_msgpack(w);
}

std::expected<UniHello, ReadError> UniHello::read(msgpack::Reader& r) {
  UniHello hello;
  auto ok = msgpack::read_enum(
      r, kUniVariants, [&](std::size_t, msgpack::Reader& br, bool has_body) -> Result {
        if (!has_body)
          return std::unexpected(msgpack::errors::invalid_type("unit variant", "newtype variant"));
        auto socket = HelloSocket::read(br);
        if (!socket) return std::unexpected(std::move(socket.error()));
        hello.socket = *socket;
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return hello;
}

std::expected<UniHello, ReadError> UniHello::decode(std::span<const std::uint8_t> bytes) {
  return decode_whole<UniHello>(bytes);
}

}  // namespace ruvo_common::api::ruvo::room
