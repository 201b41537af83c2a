// Copies of a voice datagram's body on the media path, counted as allocations of at least the
// body's size: one on the way out (the buffer that goes on the wire), none on the way in.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/media.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_common/datagram/framing.hpp>

#include "../../../common/tests/support/counting_new.hpp"

namespace ruvo_client_lib::room {
namespace {

using ruvo_common::Bytes;
using ruvo_common::testing::CountAllocations;
namespace datagram = ruvo_common::datagram;

constexpr std::size_t kPayload = 1000;

// An audio datagram from `sender` behind the prefix of session 0, with a kPayload-byte payload.
std::vector<std::uint8_t> voice(std::uint32_t sender) {
  datagram::audio::AudioContent audio;
  audio.sequence_number = 1;
  audio.payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0x55));
  std::vector<std::uint8_t> out{0x00};
  EXPECT_TRUE(datagram::Datagram::make_audio(
                  {ruvo_common::api::PeerId(sender), {ruvo_common::position::Position()}}, audio)
                  .serialize(out));
  return out;
}

TEST(MediaPathCopies, OutgoingBodyIsWrittenOnceIntoTheWireBuffer) {
  MediaPath path(std::make_shared<NoFilter>());
  for (std::uint32_t sender : {0u, 7u}) {  // stamped, and sent as given
    const auto given = voice(sender);
    CountAllocations big(kPayload);
    auto prepared = MediaPath::prepare(given, ruvo_common::api::PeerId(7));
    ASSERT_TRUE(prepared);
    auto wire = path.seal_and_frame(*prepared, ruvo_common::VarInt::from_checked(64));
    ASSERT_TRUE(wire);
    EXPECT_EQ(big.count(), 1u) << "sender " << sender;
  }
}

// The wire buffer is the datagram's only allocation, whatever the prefix's length: a second
// one per voice datagram (say, a vector handed over to a shared owner) shows in the send rate.
TEST(MediaPathCopies, OutgoingDatagramIsOneAllocation) {
  MediaPath path(std::make_shared<NoFilter>());
  for (std::uint32_t sender : {0u, 7u}) {
    for (std::uint64_t session : {0ull, 64ull, 1ull << 40}) {
      const auto given = voice(sender);
      auto prepared = MediaPath::prepare(given, ruvo_common::api::PeerId(7));
      ASSERT_TRUE(prepared);
      const auto id = ruvo_common::VarInt::from_checked(session);
      std::expected<Bytes, MediaError> wire;
      {
        CountAllocations any(1);
        wire = path.seal_and_frame(*prepared, id);
        EXPECT_EQ(any.count(), 1u) << "sender " << sender << ", session " << session;
      }
      ASSERT_TRUE(wire);
      auto framed = datagram::split(*wire);
      ASSERT_TRUE(framed);
      EXPECT_EQ(framed->session_id, session);
      // The body as given, the sender 0 stamped with the own id (both one byte).
      auto expected = std::vector<std::uint8_t>(given.begin() + 1, given.end());
      expected[1] = 7;
      EXPECT_EQ(framed->body, expected);
    }
  }
}

TEST(MediaPathCopies, IncomingBodyReachesDownstreamWithoutACopy) {
  asio::io_context io;
  auto pool = connection_pool::ConnectionPool::create(io.get_executor());
  ruvo_common::api::ruvo::room::HelloRoom hello;
  hello.token = "t";
  std::optional<DownstreamMessage::Media> got;
  auto room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(),
                           Downstream([&](DownstreamMessage m) {
                             if (auto* media = std::get_if<DownstreamMessage::Media>(&m.value)) {
                               got = std::move(*media);
                             }
                           }));
  const Bytes received = Bytes::from_vector(voice(5));
  {
    CountAllocations big(kPayload);
    EXPECT_FALSE(receive_datagram(room, received));
    EXPECT_EQ(big.count(), 0u);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->parsed.audio.payload.size(), kPayload);
  EXPECT_GE(got->parsed.audio.payload.data(), received.data());
  EXPECT_LT(got->parsed.audio.payload.data(), received.data() + received.size());
  got.reset();  // the room owns the callback that holds it
}

}  // namespace
}  // namespace ruvo_client_lib::room
