/*
 * Checks the exact MessagePack bytes written for wire types. A Position is a four-entry map of x,
 * y, z and channel, where each coordinate is a one-entry map holding its raw fixed-point bits;
 * pairs are two-element arrays and plain numbers use the smallest integer form.
 */
#include <gtest/gtest.h>

#include <ruvo_common/msgpack/wire.hpp>

#include "msgpack/hex.hpp"

namespace ruvo_common::msgpack {
namespace {

using testing::concat;
using testing::hex;
using testing::text_bytes;
using testing::to_hex;

template <class T>
std::vector<std::uint8_t> written(const T& v) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write(w, v);
  return out;
}

TEST(WireFormsTest, PositionIsAMapOfFixedCoords) {
  // In sixteenths, 1.0 and -0.5 become 16 (10) and -8 (F8), and 0.0 becomes 00.
  const auto p = position::Position::from_f32(*channel::Channel::from_number(2), 1.0f, -0.5f, 0.0f);
  const auto expected =
      concat({hex("84 A1"), text_bytes("x"), hex("81 A4"), text_bytes("bits"), hex("10 A1"),
              text_bytes("y"), hex("81 A4"), text_bytes("bits"), hex("F8 A1"), text_bytes("z"),
              hex("81 A4"), text_bytes("bits"), hex("00 A7"), text_bytes("channel"), hex("02")});
  EXPECT_EQ(to_hex(written(p)), to_hex(expected));
}

TEST(WireFormsTest, PairsAndNumbers) {
  EXPECT_EQ(to_hex(written(channel::ChannelMaskPair{api::PeerId(1), channel::ChannelMask(3)})),
            "92 01 03");
  EXPECT_EQ(to_hex(written(api::SocketAddress(225387))), "CE 00 03 70 6B");
  EXPECT_EQ(to_hex(written(channel::ChannelMask(~0ull))), "CF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(to_hex(written(position::FixedCoord(-200))), "81 A4 62 69 74 73 D1 FF 38");
}

}  // namespace
}  // namespace ruvo_common::msgpack
