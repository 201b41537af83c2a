/*
 * Tests the room worker's helpers and its receive path. media_mask picks which carried channels
 * count as near an own position. Positions are normalized and updated. Call logs print integers in
 * hex. In the fixture, receive_datagram runs on a Room made over a connection pool with NoFilter,
 * and every downstream message is collected in got. Those tests cover media delivery with mask,
 * stream and session ids; malformed datagrams, each dropped and counted once; socket datagrams
 * routed to an existing socket or a new one; and the port limit on opening sockets.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_client_lib/socket/socket.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/varint.hpp>

namespace {

using namespace ruvo_client_lib::room;
using ruvo_client_lib::Downstream;
using ruvo_client_lib::DownstreamMessage;
using ruvo_common::Bytes;
using ruvo_common::position::FixedCoord;
using ruvo_common::position::Position;
namespace datagram = ruvo_common::datagram;
namespace room_api = ruvo_common::api::ruvo::room;

// Dereferences from_number without checking, so only valid channel numbers may be passed.
ruvo_common::channel::Channel ch(int n) { return *ruvo_common::channel::Channel::from_number(n); }
Position pos(int channel, std::int32_t x, std::int32_t y, std::int32_t z = 0) {
  return Position{FixedCoord(x), FixedCoord(y), FixedCoord(z), ch(channel)};
}

TEST(MediaMask, DistanceRuleTable) {
  struct Case {
    const char* what;
    std::vector<Position> own;
    std::vector<Position> carried;
    std::uint64_t mask;
  };
  // Raw coordinates are sixteenths.
  const Case cases[] = {
      {"1.0, 0.5 from the origin is near", {}, {pos(2, 16, 8)}, 1u << 2},
      {"1.5, 0 is far: all carried channels", {}, {pos(2, 24, 0)}, 1u << 2},
      {"far and near: only the near one", {}, {pos(2, 24, 0), pos(3, 0, 0)}, 1u << 3},
      {"1.1875, 0.3125 counts as near", {}, {pos(1, 19, 5), pos(5, 100, 0)}, 1u << 1},
      {"1.25, 0 does not", {}, {pos(1, 20, 0), pos(5, 0, 0)}, 1u << 5},
      {"own position of the channel", {pos(4, 160, 0)}, {pos(4, 170, 0), pos(6, 40, 0)}, 1u << 4},
      {"nothing carried", {}, {}, 0},
      {"channel 63", {}, {pos(63, 0, 0)}, std::uint64_t{1} << 63},
  };
  for (const auto& c : cases) EXPECT_EQ(media_mask(c.own, c.carried), c.mask) << c.what;
}

TEST(Positions, NormalizeAndApply) {
  std::vector<Position> given{pos(3, 1, 0), pos(1, 2, 0), pos(3, 5, 0)};
  // Sorts by channel, and a later duplicate replaces an earlier one: channel 3 keeps (5, 0), not
  // (1, 0).
  normalize_positions(given);
  EXPECT_EQ(given, (std::vector<Position>{pos(1, 2, 0), pos(3, 5, 0)}));
  std::vector<Position> carried{pos(2, 0, 0), pos(3, 0, 0), pos(0, 7, 0), pos(1, 9, 9)};
  // Traced result: the carried entries at the origin for channels 2 and 3 leave neither in the
  // list. Channel 0 is added, and channel 1 takes (9, 9).
  apply_positions(given, carried);
  EXPECT_EQ(given, (std::vector<Position>{pos(0, 7, 0), pos(1, 9, 9)}));
}

TEST(CallLogText, IntegersInUpperCaseHex) {
  auto ping = room_api::Call::from_json(R"({"Ping": {"id": 255}})");
  ASSERT_TRUE(ping);
  // 255 is printed as FF.
  EXPECT_EQ(call_log_text(*ping), "Ping { id: FF }");
}

struct ReceiveFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ruvo_client_lib::connection_pool::ConnectionPool> pool =
      ruvo_client_lib::connection_pool::ConnectionPool::create(io.get_executor());
  std::vector<DownstreamMessage> got;
  std::shared_ptr<Room> room;

  void SetUp() override {
    room_api::HelloRoom hello;
    hello.token = "t";
    // The room's own channel 2 position is 10.0, 0, which later decides the media mask.
    hello.positions = {pos(2, 160, 0)};
    room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(),
                        Downstream([this](DownstreamMessage m) { got.push_back(std::move(m)); }));
  }
  // serialize writes after the prefix bytes already in the vector, so the result is the prefix
  // followed by the datagram.
  Bytes with_prefix(const datagram::Datagram& d, std::vector<std::uint8_t> prefix = {0x00}) {
    auto ok = d.serialize(prefix);
    EXPECT_TRUE(ok);
    return Bytes::from_vector(std::move(prefix));
  }
};

TEST_F(ReceiveFixture, MediaIsDeliveredWithMaskAndStreamId) {
  // Channel 2 is carried at 161, one sixteenth from the own position 160, so it is near. Channel 7
  // at 50 is far, and the mask is 1 << 2 only.
  datagram::MediaHeader header{ruvo_common::api::PeerId(5), {pos(2, 161, 0), pos(7, 50, 0)}};
  ruvo_common::datagram::audio::AudioContent audio;
  audio.ssrc_id = 0;
  // Session 64: the first id whose prefix takes two bytes.
  auto bytes = with_prefix(datagram::Datagram::make_media(header), {0x40, 0x40});
  EXPECT_FALSE(receive_datagram(room, bytes));
  ASSERT_EQ(got.size(), 1u);
  const auto& media = std::get<DownstreamMessage::Media>(got[0].value);
  EXPECT_EQ(media.peer_id, 5u);
  EXPECT_EQ(media.stream_id, 0u);
  EXPECT_EQ(media.channel_mask, 1u << 2);
  EXPECT_EQ(media.session_id, 64u);
  // The body behind the prefix, as a slice of the received bytes, and parsed once.
  EXPECT_EQ(media.datagram.data(), bytes.data() + 2);
  EXPECT_EQ(media.datagram.size(), bytes.size() - 2);
  EXPECT_EQ(media.parsed.kind, datagram::Kind::Media);
  EXPECT_EQ(media.parsed.media, header);
}

// A bad datagram from one peer reaches the whole room: it is dropped and counted, and the
// session goes on.
TEST_F(ReceiveFixture, MalformedDatagramsAreDroppedAndCounted) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case malformed[] = {
      {"audio with a stray byte behind its content", {0x00, 0x01, 0x00, 0x90, 0x80, 0xC1}},
      {"media with a byte behind its header", {0x00, 0x00, 0x05, 0x90, 0x00}},
      {"a prefix and nothing else", {0x40}},
      // Eight bytes announced, four there: the tail is no datagram, though it would read as one.
      {"a prefix cut short, its rest a media header", {0xC0, 0x00, 0x00, 0x90}},
      {"empty", {}},
      {"kind byte that is no fixint", {0x00, 0xC1}},
      {"header that is not MessagePack", {0x00, 0x00, 0xC1}},
      {"media header cut off", {0x00, 0x00, 0x05}},
      {"too many channels", {0x00, 0x00, 0x05, 0x9D}},
      {"invalid channel", {0x00, 0x00, 0x05, 0x91, 0x91, 0x40}},
      {"audio payload past the end", {0x00, 0x01, 0x05, 0x90, 0x81, 0x04, 0xC4, 0x05, 0xAA}},
      {"socket header cut off", {0x00, 0x02, 0x05}},
      {"socket address negative", {0x00, 0x02, 0xFF, 0x00, 0x00}},
      {"socket priority no integer", {0x00, 0x02, 0x05, 0xC0, 0x00}},
  };
  // n tracks how many malformed datagrams have been sent, so each case must raise the invalid
  // count by exactly one.
  std::uint64_t n = 0;
  for (const auto& c : malformed) {
    EXPECT_FALSE(receive_datagram(room, Bytes::from_vector(std::vector<std::uint8_t>(c.bytes))))
        << c.what;
    EXPECT_EQ(room->dropped_datagrams().invalid, ++n) << c.what;
  }
  EXPECT_TRUE(got.empty());
  // What the format allows stays allowed: kinds from 3 are read past, unknown audio keys
  // skipped, a socket payload may be empty.
  const Case legal[] = {
      {"kind 3 with no media header", {0x00, 0x03, 0xC1, 0xC1}},
      {"kind 127 with a media header", {0x00, 0x7F, 0x05, 0x90, 0xC1}},
      {"audio with an unknown key", {0x00, 0x01, 0x05, 0x90, 0x81, 0x05, 0xC3}},
      {"socket datagram without payload", {0x00, 0x02, 0x05, 0x00, 0x00}},
  };
  // These must neither count as invalid nor reach got, which the next check confirms.
  for (const auto& c : legal) {
    EXPECT_FALSE(receive_datagram(room, Bytes::from_vector(std::vector<std::uint8_t>(c.bytes))))
        << c.what;
  }
  // After the legal datagrams, the invalid count is still n and the second count has stayed zero.
  EXPECT_EQ(room->dropped_datagrams(), (DroppedDatagrams::Counts{n, 0}));
}

TEST_F(ReceiveFixture, SocketDatagramsFindOrMakeTheirSocket) {
  using ruvo_common::api::PeerId;
  using ruvo_common::api::SocketAddress;
  auto send = [&](SocketAddress address, std::string_view text) {
    auto bytes =
        with_prefix(datagram::Datagram::make_socket({address, -2, 4}, Bytes::copy_from(text)));
    EXPECT_FALSE(receive_datagram(room, bytes));
  };
  auto payload = [&](std::size_t i) {
    const auto& d = std::get<DownstreamMessage::Socket>(got.at(i).value).data;
    return std::string(d.begin(), d.end());
  };
  auto socket_of = [&](std::size_t i) {
    return std::get<DownstreamMessage::Socket>(got.at(i).value).socket;
  };

  // Dropped: a reply for a port this client never opened, anything from peer 0.
  send(*SocketAddress::pack(PeerId(3), 9, true), "reply");
  send(*SocketAddress::pack(PeerId(0), 9, false), "peer 0");
  EXPECT_TRUE(got.empty());

  // A peer's new socket: made on first contact (answering, with the reply flag), then reused.
  send(*SocketAddress::pack(PeerId(3), 9, false), "one");
  send(*SocketAddress::pack(PeerId(3), 9, false), "two");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(payload(0), "one");
  EXPECT_EQ(payload(1), "two");
  EXPECT_EQ(socket_of(0), socket_of(1));
  EXPECT_EQ(socket_of(0)->address(), *SocketAddress::pack(PeerId(3), 9, true));
  EXPECT_EQ(socket_of(0)->information(), (ruvo_client_lib::socket::SocketInfo{
                                             0, PeerId(3), -2, 4, SocketType::Unreliable, true}));

  // A reply reaches the socket this client opened on that port.
  auto mine = room->create_unreliable_socket(PeerId(7), 9, 0, 0);
  ASSERT_TRUE(mine);
  send(*SocketAddress::pack(PeerId(7), 9, true), "answer");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(socket_of(2), mine);
  EXPECT_EQ(payload(2), "answer");
}

TEST_F(ReceiveFixture, SocketCreationRefusesPortsBeyondTwentyBits) {
  using ruvo_common::api::PeerId;
  // 1048575 is 2^20 - 1, the largest port accepted. 1048576 is refused by both socket kinds.
  EXPECT_TRUE(room->create_unreliable_socket(PeerId(1), 1048575, 0, 0));
  EXPECT_FALSE(room->create_unreliable_socket(PeerId(1), 1048576, 0, 0));
  EXPECT_TRUE(room->create_reliable_socket(PeerId(1), 1048575, 0, 0));
  EXPECT_FALSE(room->create_reliable_socket(PeerId(1), 1048576, 0, 0));
}

}  // namespace
