// The first value of each room stream comes from the server: the answer to the join hello on
// the room stream and the hello of every peer socket stream. Any bytes either fail cleanly or
// give a hello that writes and reads back as itself.
#include <cstdint>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <span>
#include <vector>

#include "check.hpp"

using namespace ruvo_common;
using namespace ruvo_common::api::ruvo::room;
using ruvo_common::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto uni = UniHello::decode(bytes)) {
    std::vector<std::uint8_t> out;
    msgpack::Writer w(out);
    uni->write_msgpack(w);
    auto back = UniHello::decode(out);
    check(back.has_value() && *back == *uni);
  }
  (void)BidiHelloResponse::decode(bytes);

  // The readers inside a longer stream: they stop after one value and leave the rest.
  msgpack::Reader r(bytes);
  if (auto socket = HelloSocket::read(r)) check(r.position() <= size);
  return 0;
}
