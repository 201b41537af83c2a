/*
 * Checks the small value types used by the protocol: channel numbers limited to 0..63, a 64-bit
 * mask with one bit per channel, peer id text, and the packing of a peer id, port and reply flag
 * into a single socket address value that fits in 53 bits.
 */
#include <gtest/gtest.h>

#include <ruvo_common/channel.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/socket_address.hpp>
#include <vector>

namespace ruvo_common {
namespace {

using api::PeerId;
using api::SocketAddress;
using channel::Channel;
using channel::ChannelMask;

TEST(ChannelTest, AcceptsOnly0To63) {
  for (int n : {0, 1, 63}) {
    auto c = Channel::from_number(n);
    ASSERT_TRUE(c.has_value()) << n;
    EXPECT_EQ(c->value(), n);
  }
  // 1LL << 40 and 256 would turn into 0, a valid channel, if the argument were cut to 32 or 8 bits
  // before the range check, so they catch a narrowing.
  for (long long n : {64LL, 255LL, 256LL, -1LL, 1LL << 40}) {
    auto c = Channel::from_number(n);
    ASSERT_FALSE(c.has_value()) << n;
    EXPECT_EQ(c.error().text(), "invalid channel");
    EXPECT_EQ(c.error().debug_text(), "InvalidChannelError");
  }
}

TEST(ChannelMaskTest, SetsOneBitPerChannel) {
  std::vector<Channel> channels{*Channel::from_number(0), *Channel::from_number(63),
                                *Channel::from_number(63)};
  // The duplicate 63 only sets bit 63 again, so the mask is 2^63 + 1, which is 9223372036854775809
  // in decimal.
  const ChannelMask mask = ChannelMask::from_channels(channels);
  EXPECT_EQ(mask.bits, (std::uint64_t{1} << 63) + 1);
  EXPECT_TRUE(mask.contains(*Channel::from_number(63)));
  EXPECT_FALSE(mask.contains(*Channel::from_number(1)));
  EXPECT_EQ(ChannelMask::from_channels(std::vector<Channel>{}).bits, 0u);
  EXPECT_EQ(mask.debug_string(), "ChannelMask(9223372036854775809)");
}

TEST(PeerIdTest, Texts) {
  EXPECT_EQ(PeerId(42).to_string(), "42");
  EXPECT_EQ(PeerId(42).debug_string(), "PeerId(42)");
  EXPECT_EQ(fmt::format("{}", PeerId(4294967295u)), "4294967295");
}

TEST(SocketAddressTest, PacksAndUnpacksTheBitLayout) {
  struct Case {
    std::uint32_t peer;
    std::uint32_t port;
    bool reply;
    std::uint64_t value;
  } cases[] = {
      {1, 1, false, 34},
      {1, 0, false, 2},
      {0, 1, false, 32},
      {5, 443, true, 225387},
      {0xFFFFFFFFu, SocketAddress::kMaxPort, true, (std::uint64_t{1} << 53) - 1},
      {0x80000000u, 0, false, std::uint64_t{1} << 52},  // top peer bit
      {0, 1u << 19, false, std::uint64_t{1} << 36},     // top port bit
  };
  // Each case is checked both ways: pack must give the value, and building from the raw value must
  // return the same peer, port and flag; the all-ones case fills exactly the low 53 bits.
  for (const auto& c : cases) {
    auto a = SocketAddress::pack(PeerId(c.peer), c.port, c.reply);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, c.value);
    const SocketAddress back(c.value);
    EXPECT_EQ(back.remote_peer_id(), PeerId(c.peer));
    EXPECT_EQ(back.port(), c.port);
    EXPECT_EQ(back.is_reply(), c.reply);
  }
  EXPECT_FALSE(SocketAddress::pack(PeerId(1), SocketAddress::kMaxPort + 1, false).has_value());
}

TEST(SocketAddressTest, SetIsReplyKeepsAddressBitsAndClearsHighBits) {
  // The reply flag is bit 0, so toggling it changes the value by one, and bits 53 and up are
  // dropped, so (0x7FF << 53) | 34 becomes 34 or 35.
  EXPECT_EQ(SocketAddress(225387).set_is_reply(false).value, 225386u);
  EXPECT_EQ(SocketAddress(225386).set_is_reply(true).value, 225387u);
  const SocketAddress high((std::uint64_t{0x7FF} << 53) | 34);
  EXPECT_EQ(high.set_is_reply(true).value, 35u);
  EXPECT_EQ(high.set_is_reply(false).value, 34u);
}

}  // namespace
}  // namespace ruvo_common
