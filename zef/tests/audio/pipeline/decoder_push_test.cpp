// The decoder's two pushes: a parsed datagram keeps its payload slice (no copy), the byte form
// copies the payload once; both leave the decoder in the same state.
#include <gtest/gtest.h>

#include <ruvo_common/datagram/datagram.hpp>
#include <zef/audio/pipeline/decoder.hpp>

#include "../../../../common/tests/support/counting_new.hpp"

namespace zef::audio::pipeline::decoder {
namespace {

namespace dg = ruvo_common::datagram;
using ruvo_common::Bytes;
using ruvo_common::testing::CountAllocations;

// The payload size, which is also the size handed to CountAllocations in the test.
constexpr std::size_t kPayload = 1000;

// An audio datagram from peer 12, placed at the origin of channel 3, carrying 1000 bytes of 0xFC.
dg::Datagram voice() {
  dg::audio::AudioContent audio;
  audio.sequence_number = 9;
  audio.timestamp = 1800;
  audio.payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0xFC));
  const auto channel = *ruvo_common::channel::Channel::from_number(3);
  return dg::Datagram::make_audio(
      {ruvo_common::api::PeerId(12), {ruvo_common::position::Position::origin(channel)}}, audio);
}

TEST(DecoderPush, AParsedDatagramIsTakenWithoutACopyTheByteFormWithOne) {
  const dg::Datagram parsed = voice();
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(parsed.serialize(bytes));

  auto by_value = Decoder::create(48000, false).value();
  auto by_bytes = Decoder::create(48000, false).value();
  {
    CountAllocations big(kPayload);
    // No counted allocation: the parsed datagram's payload is taken as it is.
    EXPECT_EQ(by_value.push(parsed), true);
    EXPECT_EQ(big.count(), 0u);
  }
  {
    CountAllocations big(kPayload);
    EXPECT_EQ(by_bytes.push(bytes), true);
    // Exactly one counted allocation: the payload copied out of the byte form.
    EXPECT_EQ(big.count(), 1u);
  }
  for (const Decoder* d : {&by_value, &by_bytes}) {
    EXPECT_EQ(d->peer_id(), 12u);
    // Channel 3 gives the bit mask 1 << 3 = 8.
    EXPECT_EQ(d->active_channels(), 1u << 3);
    // Equal slot counts show that both pushes fed the jitter buffer in the same way.
    EXPECT_EQ(d->jitter_buffer().slot_count(), by_value.jitter_buffer().slot_count());
  }
}

}  // namespace
}  // namespace zef::audio::pipeline::decoder
