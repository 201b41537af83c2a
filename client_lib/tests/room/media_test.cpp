// The media path on its own: what goes on the wire for what the application hands over, and
// what reaches downstream for what arrives, with and without a cipher hook.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/media.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_common/datagram/framing.hpp>

#include "../../../common/tests/msgpack/hex.hpp"
#include "test_peer.hpp"

namespace ruvo_client_lib::room {
namespace {

using ruvo_common::Bytes;
using ruvo_common::VarInt;
using ruvo_common::api::PeerId;
using ruvo_common::testing::hex;
using ruvo_common::testing::to_hex;
namespace room_api = ruvo_common::api::ruvo::room;

// A stand-in cipher: a sealed body is the plain body with a trailing 5A; opening takes the tag
// off (a slice, no copy) and refuses a body without it. It records the plain bodies it was
// given to seal and the events it is told.
class TaggingCipher final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes data) override { return data; }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes data) override { return data; }
  std::optional<Bytes> outgoing_message(Bytes data) override { return data; }
  std::optional<Bytes> incoming_message(PeerId, Bytes data) override { return data; }
  std::size_t datagram_overhead() const override { return 1; }
  [[nodiscard]] std::expected<std::size_t, std::string> seal_datagram(
      std::size_t header_size, std::span<const std::uint8_t> content,
      std::span<std::uint8_t> out) override {
    sealed_from.push_back(content.data());
    header_sizes.push_back(header_size);
    // The sealed area must hold the overhead and lie apart from the plain content.
    const std::size_t size = header_size + content.size();
    EXPECT_GE(out.size(), size + 1);
    EXPECT_TRUE(content.data() + content.size() <= out.data() ||
                out.data() + out.size() <= content.data());
    if (size == 0) return std::unexpected("invalid format");
    std::copy(content.begin(), content.end(),
              out.begin() + static_cast<std::ptrdiff_t>(header_size));
    out[size] = 0x5A;
    return size + 1;
  }
  [[nodiscard]] std::expected<Bytes, std::string> open_datagram(PeerId, Bytes body) override {
    if (body.empty() || body[body.size() - 1] != 0x5A) return std::unexpected("no tag");
    return body.slice(0, body.size() - 1);
  }
  void peer_left(PeerId peer) override { shown.push_back("peer left " + peer.to_string()); }
  void room_left() override { shown.push_back("room left"); }
  std::vector<std::string> shown;
  std::vector<const std::uint8_t*> sealed_from;
  std::vector<std::size_t> header_sizes;
};

struct OutCase {
  const char* what;
  const char* given;
  std::optional<std::uint32_t> own;
  std::uint64_t session_id;
  const char* wire;  // or the error text
  bool fails = false;
};

std::string wire_of(MediaPath& path, const OutCase& c) {
  const auto given = hex(c.given);
  auto own = c.own ? std::optional<PeerId>(PeerId(*c.own)) : std::nullopt;
  auto prepared = MediaPath::prepare(given, own);
  if (!prepared) return prepared.error().text();
  auto framed = path.seal_and_frame(*prepared, VarInt::from_checked(c.session_id));
  if (!framed) return framed.error().text();
  return to_hex(*framed);
}

TEST(MediaPathOut, WhatGoesOnTheWire) {
  const OutCase cases[] = {
      {"sender 0 stamped; session 64 needs two bytes", "00 01 00 90 80", 7, 64,
       "40 40 01 07 90 80"},
      {"the application's prefix gives way to the session's", "40 05 00 00 90", 7, 3,
       "03 00 07 90"},
      {"a sender id that needs more bytes", "00 00 00 90", 70000, 0, "00 00 CE 00 01 11 70 90"},
      {"session id of eight bytes", "00 00 07 90", 7, std::uint64_t{1} << 30,
       "C0 00 00 00 40 00 00 00 00 07 90"},
      {"the own sender is kept", "00 00 07 91 91 01", 7, 0, "00 00 07 91 91 01"},
      // A server relays the sender in its smallest form, and one that writes the header anew
      // writes every value so: a sealed header must go out as it will arrive.
      {"the own sender in a longer form, in its smallest", "00 01 CE 00 00 00 07 90 80", 7, 0,
       "00 01 07 90 80"},
      {"the own sender as a signed integer", "00 00 D1 01 2C 90", 300, 0, "00 00 CD 01 2C 90"},
      {"positions in longer forms, in their smallest",
       "00 00 07 DC 00 02 94 CC 01 D1 00 10 00 00 92 02 D0 F8", 7, 0,
       "00 00 07 92 92 01 10 92 02 F8"},
      {"before the own id is known, in its smallest forms", "00 00 CD 00 05 90", std::nullopt, 1,
       "01 00 05 90"},
      {"before the own id is known, as given", "00 00 00 90", std::nullopt, 1, "01 00 00 90"},
      {"a socket datagram, as given", "00 02 05 00 00 68", 7, 0, "00 02 05 00 00 68"},
      {"bytes that are no header, as given", "00 01 C1", 7, 0, "00 01 C1"},
      {"another sender is refused", "00 00 09 90", 7, 0,
       "datagram claims sender 9, but own peer id is 7", true},
      {"a prefix cut short", "40", 7, 0, "session prefix cut short", true},
      {"nothing at all", "", 7, 0, "session prefix cut short", true},
  };
  MediaPath plain(std::make_shared<NoFilter>());
  for (const auto& c : cases) EXPECT_EQ(wire_of(plain, c), c.wire) << c.what;

  // Through a cipher: the stamped body is what gets sealed, behind the plain prefix, and so
  // is a header written in its smallest forms.
  MediaPath sealed(std::make_shared<TaggingCipher>());
  EXPECT_EQ(wire_of(sealed, {"", "00 01 00 90 80", 7, 64, ""}), "40 40 01 07 90 80 5A");
  EXPECT_EQ(wire_of(sealed, {"", "00 01 CE 00 00 00 07 91 91 CC 01 80", 7, 0, ""}),
            "00 01 07 91 91 01 80 5A");
  EXPECT_EQ(wire_of(sealed, {"", "00", 7, 0, ""}), "invalid format");
}

TEST(MediaPathOut, TheHeaderIsWrittenOnceAndTheContentSealedWhereItLies) {
  auto cipher = std::make_shared<TaggingCipher>();
  MediaPath path(cipher);
  // Not stamped: the header is written in front as it was given (its smallest forms), the hook
  // reads the content from the caller's bytes behind their prefix.
  const auto given = hex("00 01 07 91 91 01 80");
  auto kept = MediaPath::prepare(given, PeerId(7));
  ASSERT_TRUE(kept);
  auto framed = path.seal_and_frame(*kept, VarInt::from_checked(64));
  ASSERT_TRUE(framed);
  EXPECT_EQ(to_hex(*framed), "40 40 01 07 91 91 01 80 5A");
  // Stamped: the new header is written where it goes, the content still read where it lies.
  const auto zero = hex("00 01 00 91 91 01 80");
  auto stamped = MediaPath::prepare(zero, PeerId(70000));
  ASSERT_TRUE(stamped);
  framed = path.seal_and_frame(*stamped, VarInt::from_checked(64));
  ASSERT_TRUE(framed);
  EXPECT_EQ(to_hex(*framed), "40 40 01 CE 00 01 11 70 91 91 01 80 5A");
  // Bytes that read as no header: the hook gets them whole, to read itself.
  const auto unread = hex("00 05 C1 80");
  auto other = MediaPath::prepare(unread, PeerId(7));
  ASSERT_TRUE(other);
  framed = path.seal_and_frame(*other, VarInt());
  ASSERT_TRUE(framed);
  EXPECT_EQ(to_hex(*framed), "00 05 C1 80 5A");

  ASSERT_EQ(cipher->sealed_from.size(), 3u);
  EXPECT_EQ(cipher->sealed_from[0], given.data() + 6);
  EXPECT_EQ(cipher->sealed_from[1], zero.data() + 6);
  EXPECT_EQ(cipher->sealed_from[2], unread.data() + 1);
  EXPECT_EQ(cipher->header_sizes, (std::vector<std::size_t>{5, 9, 0}));
}

TEST(MediaPathOut, ErrorKindsAndCarriedPositions) {
  const auto refused = hex("00 00 09 90");
  EXPECT_EQ(MediaPath::prepare(refused, PeerId(7)).error().kind(),
            MediaErrorKind::ClaimsOtherSender);
  EXPECT_EQ(MediaPath::prepare(hex("80 00"), PeerId(7)).error().kind(), MediaErrorKind::Unframed);
  MediaPath sealed(std::make_shared<TaggingCipher>());
  auto empty = MediaPath::prepare(hex("00"), PeerId(7));
  ASSERT_TRUE(empty);
  EXPECT_EQ(sealed.seal_and_frame(*empty, VarInt()).error().kind(), MediaErrorKind::Sealing);

  // [channel 1 at (1, 0, 0)] and [channel 2 at the origin].
  auto carried = MediaPath::prepare(hex("00 00 00 92 92 01 10 91 02"), PeerId(7));
  ASSERT_TRUE(carried);
  ASSERT_EQ(carried->positions.size(), 2u);
  EXPECT_EQ(carried->positions[0].channel.value(), 1);
  EXPECT_EQ(carried->positions[0].x.bits, 16);
  EXPECT_TRUE(carried->positions[1].is_origin());
  // A kind from 3 on carries its positions too, though it is not stamped.
  auto other = MediaPath::prepare(hex("00 40 00 91 92 01 10"), PeerId(7));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->media);
  EXPECT_EQ(other->positions.size(), 1u);
}

struct MediaPathIn : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<connection_pool::ConnectionPool> pool =
      connection_pool::ConnectionPool::create(io.get_executor());
  std::shared_ptr<TaggingCipher> cipher = std::make_shared<TaggingCipher>();
  std::vector<DownstreamMessage> got;
  std::vector<std::size_t> shown_before;  // how many texts the cipher had seen at each delivery
  std::shared_ptr<Room> room;

  void SetUp() override {
    room_api::HelloRoom hello;
    hello.token = "t";
    room = Room::create(pool, std::nullopt, hello, cipher, Downstream([this](DownstreamMessage m) {
                          shown_before.push_back(cipher->shown.size());
                          got.push_back(std::move(m));
                        }));
  }
  void receive(const char* h) { EXPECT_FALSE(receive_datagram(room, Bytes::from_vector(hex(h)))); }
};

TEST_F(MediaPathIn, OpensParsesOnceAndCountsWhatFails) {
  // Peer 5, channel 1 at the origin, audio with sequence number 3 and payload AA BB, sealed;
  // session 64.
  const Bytes sealed = Bytes::from_vector(hex("40 40 01 05 91 91 01 82 01 03 04 C4 02 AA BB 5A"));
  EXPECT_FALSE(receive_datagram(room, sealed));
  ASSERT_EQ(got.size(), 1u);
  const auto& media = std::get<DownstreamMessage::Media>(got[0].value);
  EXPECT_EQ(media.peer_id, 5u);
  EXPECT_EQ(media.parsed.audio.sequence_number, 3u);
  EXPECT_EQ(media.channel_mask, 1u << 1);
  EXPECT_EQ(media.session_id, 64u);
  EXPECT_EQ(to_hex(media.datagram), "01 05 91 91 01 82 01 03 04 C4 02 AA BB");
  // Opened, parsed and delivered without a copy: both point into the received buffer.
  EXPECT_EQ(media.datagram.data(), sealed.data() + 2);
  EXPECT_EQ(media.parsed.audio.payload.data(), sealed.data() + 13);

  receive("00 01 05 90 80");        // no tag: does not open
  receive("00 01 05 90 80 C1 5A");  // opens, then a stray byte: does not parse
  receive("C0 00");                 // prefix cut short
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(room->dropped_datagrams(), (DroppedDatagrams::Counts{2, 1}));

  // Socket datagrams are not end-to-end encrypted: no tag needed.
  using ruvo_common::api::SocketAddress;
  std::vector<std::uint8_t> socket{0x00};
  ASSERT_TRUE(ruvo_common::datagram::Datagram::make_socket(
                  {*SocketAddress::pack(PeerId(3), 9, false)}, Bytes::from_vector(hex("68 69")))
                  .serialize(socket));
  EXPECT_FALSE(receive_datagram(room, Bytes::from_vector(std::move(socket))));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(std::get<DownstreamMessage::Socket>(got[1].value).data), "68 69");
}

// Before the first session, and between sessions, the datagram goes nowhere; what the cipher
// refuses is refused all the same, as it would be a moment later.
using RoomWithoutSession = MediaPathIn;
TEST_F(RoomWithoutSession, RefusesWhatTheCipherRefuses) {
  auto refused = room->send_datagram(hex("00"));  // an empty body: the stand-in refuses it
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MediaErrorKind::Sealing);
  EXPECT_EQ(refused.error().text(), "invalid format");
  EXPECT_TRUE(room->send_datagram(hex("00 01 00 90 80")));
}

TEST_F(MediaPathIn, TheCipherHearsOfStatusesBeforeDownstreamAndNeverSeesEventText) {
  TestPeer::deliver_status(*room, downstream::RoomStatus::Joining, "initial connect");
  TestPeer::deliver_status(*room, downstream::RoomStatus::Joined, "");
  // An event past the room filter: the filter has told the hook what it needs already.
  TestPeer::deliver_event(*room, {R"({"PeerLeft":{"peer_id":4}})", std::nullopt});
  EXPECT_EQ(cipher->shown, (std::vector<std::string>{"room left", "room left"}));
  EXPECT_EQ(shown_before, (std::vector<std::size_t>{1, 2, 2}));
}

}  // namespace
}  // namespace ruvo_client_lib::room
