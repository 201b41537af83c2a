/*
 * Tests the Opus wrappers: AudioEncoder's settings, refusals, packet numbering and end-of-spurt
 * marking, and DecoderState's normal, FEC, concealment and run-through decodes. Several tests
 * build plain libopus encoders or decoders next to the wrappers and demand sample-exact agreement.
 * That only holds if the wrappers make the same libopus calls, in the same order. JSON dumps are
 * checked by the order of their keys, which these tests expect to be alphabetical.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <zef/audio/opus.hpp>

#include "audio/signals.hpp"

namespace zef::audio::opus {
namespace {

using block::Block;
using block::kFramesPerBlock;
using block::kSamplesPerBlock;
namespace json = ruvo_common::json;
namespace t = zef::audio::testing;

// Searches the keys one by one. A missing key yields a static string value, so an expectation on
// it fails with a readable value instead of a null dereference.
const json::Value& member(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.as_object()) {
    if (k == key) return v;
  }
  static const json::Value missing(std::string("<missing>"));
  return missing;
}

// Returns the keys in stored order, so comparing them against a list also checks the dump's
// ordering.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

// Makes one block of tone whose phase starts at frame index × kFramesPerBlock, so consecutive
// indices give a sine that runs on across block boundaries.
Block tone_block(std::size_t index, double freq = 440.0, float amplitude = 0.5f) {
  Block b;
  const auto s = t::sine(freq, 48000, kFramesPerBlock, true, amplitude, index * kFramesPerBlock);
  std::copy(s.begin(), s.end(), b.samples().begin());
  return b;
}

TEST(AudioEncoder, FreshEncoderDumpsItsSettings) {
  const struct {
    bool voip;
    const char* signal;
  } cases[] = {{true, "Voice"}, {false, "Music"}};
  for (const auto& c : cases) {
    auto enc = AudioEncoder::create(
        {.packet_loss_perc = 15, .bitrate = 32000, .application_voip = c.voip});
    ASSERT_TRUE(enc.has_value()) << enc.error().text();
    const json::Value dump = enc->dump();
    EXPECT_EQ(keys(dump),
              (std::vector<std::string>{"is_silent", "opus", "sequence_number", "timestamp"}));
    // No block has been encoded yet, so the encoder reports silence.
    EXPECT_EQ(member(dump, "is_silent"), json::Value(true));
    const json::Value& o = member(dump, "opus");
    EXPECT_EQ(keys(o), (std::vector<std::string>{
                           "bandwidth", "bitrate", "final_range", "inband_fec", "lookahead",
                           "packet_loss_perc", "sample_rate", "signal", "vbr", "vbr_constraint"}));
    EXPECT_EQ(member(o, "signal"), json::Value(c.signal));
    // Both VBR flags are off, so the encoder runs at a constant bit rate.
    EXPECT_EQ(member(o, "vbr"), json::Value(false));
    EXPECT_EQ(member(o, "vbr_constraint"), json::Value(false));
    // libopus 1.3 knows FEC mode 1 only; newer ones take the preferred mode 2.
    const json::Value& fec = member(o, "inband_fec");
    EXPECT_TRUE(fec == json::Value(1) || fec == json::Value(2));
    // The bitrate is dumped as text, not as a number.
    EXPECT_EQ(member(o, "bitrate"), json::Value("Bits(32000)"));
    EXPECT_EQ(member(o, "packet_loss_perc"), json::Value(15));
    EXPECT_EQ(member(o, "sample_rate"), json::Value(48000));
    EXPECT_EQ(member(o, "bandwidth"), json::Value("Fullband"));
  }
}

TEST(AudioEncoder, RefusesSettingsLibopusWouldMisreadOrReject) {
  const struct {
    EncoderSettings settings;
    const char* text;
  } cases[] = {
      // 2^31 and up would reach libopus as negative numbers, two of them its AUTO/MAX codes.
      {{15, 0x80000000u, true}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{15, 4294967295u, true}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{15, 4294966296u, true}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{15, 0, true}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{101, 32000, true}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
      {{0x80000064u, 32000, true}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
  };
  for (const auto& c : cases) {
    auto enc = AudioEncoder::create(c.settings);
    ASSERT_FALSE(enc.has_value()) << c.text;
    EXPECT_EQ(enc.error().text(), c.text);
    // Every refusal carries code -1, which is libopus's OPUS_BAD_ARG.
    EXPECT_EQ(enc.error().code(), -1);
  }
  // A bitrate of 1 is accepted: libopus raises it to its 500 b/s floor, which the dump reports.
  auto low = AudioEncoder::create({15, 1, true});
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(member(member(low->dump(), "opus"), "bitrate"), json::Value("Bits(500)"));
}

TEST(AudioEncoder, NumbersPacketsAndWrapsAt32Bits) {
  auto enc = AudioEncoder::create({15, 64000, true}).value();
  // Numbering starts two values before the 32-bit wrap. The second packet takes the last value,
  // and the counter then reads 0.
  enc.set_numbering_for_test(4294967294u, 77);
  auto a = enc.encode(tone_block(0));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->sequence_number, 4294967294u);
  EXPECT_EQ(a->timestamp, 77u);
  EXPECT_FALSE(a->is_end_of_spurt);
  auto b = enc.encode(tone_block(1));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sequence_number, 4294967295u);
  // Encoding does not move the timestamp; only advance_timestamp does.
  EXPECT_EQ(b->timestamp, 77u);
  EXPECT_EQ(b->ssrc_id, a->ssrc_id);
  EXPECT_EQ(enc.sequence_number(), 0u);
  // Numbers of 2^31 and above show as negative 32-bit values.
  enc.set_numbering_for_test(0x80000000u, 0xFFFFFFFFu);
  EXPECT_EQ(member(enc.dump(), "sequence_number"), json::Value(INT32_MIN));
  EXPECT_EQ(member(enc.dump(), "timestamp"), json::Value(-1));
  enc.advance_timestamp(1800);
  // 0xFFFFFFFF + 1800 wraps modulo 2^32 to 1799.
  EXPECT_EQ(enc.timestamp(), 1799u);
}

TEST(AudioEncoder, SilentBlockMarksTheEndOfASpurtAndPacketsStayCbr) {
  auto enc = AudioEncoder::create({15, 64000, true}).value();
  std::size_t size = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    auto p = enc.encode(tone_block(i));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->is_end_of_spurt);
    // At a constant 64 kb/s, each 20-ms packet holds 64000 × 0.02 / 8 = 160 bytes.
    size = p->payload.size();
  }
  EXPECT_EQ(size, 160u);  // 64 kb/s constant bit rate, 20 ms
  Block quiet;
  quiet.set_silent(true);
  auto last = enc.encode(std::move(quiet));
  ASSERT_TRUE(last.has_value());
  // Encoding a block flagged silent ends the spurt.
  EXPECT_TRUE(last->is_end_of_spurt);
}

// Encoding a tone and decoding it again gives the tone back (after the codec's delay).
TEST(OpusRoundTrip, ToneComesBackAndLossesAreBridged) {
  // The encoder turns in-band FEC on, as the settings dump shows, so packet 31 carries a copy of
  // packet 30.
  auto enc = AudioEncoder::create({15, 64000, false}).value();
  auto dec = DecoderState::create().value();
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < 50; ++i) {
    auto p = enc.encode(tone_block(i, 1000.0, 0.5f)).value();
    packets.emplace_back(p.payload.begin(), p.payload.end());
  }
  std::vector<float> left;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Block out;
    if (i == 30) {
      ASSERT_TRUE(dec.decode_fec(packets[31], out).has_value());  // 30 lost, 31 carries it
    } else if (i == 40) {
      ASSERT_TRUE(dec.conceal(out).has_value());  // nothing to rebuild from
    } else {
      ASSERT_TRUE(dec.decode(packets[i], out).has_value());
    }
    // The first ten blocks are skipped to keep the codec's start-up delay out of the measurement.
    if (i >= 10) {
      const auto l = t::channel(out.samples(), 2, 0);
      if (i == 30 || i == 40) {
        EXPECT_GT(t::rms(l), 0.1) << "block " << i << " bridged with sound";
      }
      left.insert(left.end(), l.begin(), l.end());
    }
  }
  // Only blocks 10 to 28 are measured: 19 blocks, all before the bridged blocks 30 and 40.
  EXPECT_NEAR(t::tone_power(std::span(left).first(19 * kFramesPerBlock), 1000.0, 48000),
              0.25 * 0.25, 0.25 * 0.25 * 0.1);
  const json::Value dump = dec.dump();
  EXPECT_EQ(keys(dump), (std::vector<std::string>{"bandwidth", "final_range", "gain",
                                                  "last_packet_duration", "pitch", "sample_rate"}));
  EXPECT_EQ(member(dump, "sample_rate"), json::Value(48000));
  // 960 frames is one 20-ms packet at 48 kHz.
  EXPECT_EQ(member(dump, "last_packet_duration"), json::Value(960));
  EXPECT_EQ(member(dump, "bandwidth"), json::Value("Fullband"));
}

TEST(DecoderState, FreshDecoderHasNoBandwidthAndCorruptPacketsFail) {
  auto dec = DecoderState::create().value();
  // No packet has been decoded yet, so there is no bandwidth to report.
  EXPECT_EQ(member(dec.dump(), "bandwidth"), json::Value(nullptr));
  Block out;
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
  auto r = dec.decode(garbage, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "opus_decode_float: corrupted stream");
  // -4 is libopus's OPUS_INVALID_PACKET.
  EXPECT_EQ(r.error().code(), -4);
}

TEST(DecoderState, RunningThroughADiscardedPacketLeavesTheOutputAlone) {
  auto enc = AudioEncoder::create({15, 64000, true}).value();
  auto dec = DecoderState::create().value();
  auto p = enc.encode(tone_block(0)).value();
  std::vector<std::uint8_t> bytes(p.payload.begin(), p.payload.end());
  // run_through passes the packet through the decoder state without writing any block, and the
  // decode that follows still yields sound.
  ASSERT_TRUE(dec.run_through(bytes).has_value());
  Block out;
  ASSERT_TRUE(dec.decode(bytes, out).has_value());
  EXPECT_GT(t::rms(out.samples()), 0.0);
}

// A mono decoder hands every decode mode's single channel of packets coded in mono to both
// sides of the block, exactly as libopus decodes them into one channel; a 10-ms packet leaves
// the second half zero.
TEST(DecoderState, MonoLayoutPutsTheMonoDecodeOnBothChannels) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  // The encoder is forced to one channel, with FEC on and a 20% loss estimate, so packet 6 carries
  // the data that rebuilds packet 5.
  opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(1));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < 12; ++i) {
    // Left and right unlike, so the stereo stream really has two channels to mix.
    auto b = tone_block(i, 300.0 + 50.0 * static_cast<double>(i), 0.4f);
    // 1275 bytes is the largest Opus packet.
    std::uint8_t buf[1275];
    // The last packet covers 480 frames, which is 10 ms.
    const int frames = i == 11 ? 480 : 960;
    const int n = opus_encode_float(enc, b.samples().data(), frames, buf, sizeof buf);
    ASSERT_GT(n, 0);
    packets.emplace_back(buf, buf + n);
  }
  opus_encoder_destroy(enc);

  auto dec = DecoderState::create(DecodeLayout::Mono).value();
  // A plain one-channel libopus decoder serves as the reference; each call writes at most 960
  // samples into the given buffer.
  OpusDecoder* bare = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  auto reference = [bare](const std::vector<std::uint8_t>* p, float* pcm, int fec) {
    EXPECT_GT(opus_decode_float(bare, p ? p->data() : nullptr,
                                p ? static_cast<opus_int32>(p->size()) : 0, pcm, 960, fec),
              0);
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    Block out;
    // The buffer is zero-filled at full block size, so anything the reference leaves unwritten
    // must also be zero in the block.
    std::vector<float> expected(kFramesPerBlock, 0.0f);
    const auto& p = packets[i];
    if (i == 5) {  // 5 lost, rebuilt from 6
      ASSERT_TRUE(dec.decode_fec(packets[6], out).has_value());
      reference(&packets[6], expected.data(), 1);
    } else if (i == 8) {  // 8 lost, concealed
      ASSERT_TRUE(dec.conceal(out).has_value());
      reference(nullptr, expected.data(), 1);
    } else if (i == 9) {  // 8 discarded: run through it from 9, then 9
      ASSERT_TRUE(dec.run_through(p).has_value());
      ASSERT_TRUE(dec.decode(p, out).has_value());
      // The reference mirrors the run-through with an FEC decode of packet 9 into a throwaway
      // buffer, then decodes 9 normally.
      std::vector<float> scratch(kFramesPerBlock);
      reference(&p, scratch.data(), 1);
      reference(&p, expected.data(), 0);
    } else {
      ASSERT_TRUE(dec.decode(p, out).has_value());
      reference(&p, expected.data(), 0);
    }
    // Both channels must equal the one-channel decode, sample for sample.
    EXPECT_EQ(t::channel(out.samples(), 2, 0), expected);
    EXPECT_EQ(t::channel(out.samples(), 2, 1), expected);
    if (i == 11) {
      EXPECT_GT(t::rms(std::span(expected).first(480)), 0.0);
      EXPECT_EQ(t::rms(std::span(expected).subspan(480)), 0.0);
    }
  }
  opus_decoder_destroy(bare);
}

// A packet coded in stereo is decoded in stereo by a mono decoder too, so that its mix-down is
// the one of the stereo decode: libopus's own one-channel decode of such a packet leaves out
// the phase inversion of intensity-coded bands and mixes SILK's channels its own way.
TEST(DecoderState, MonoLayoutDecodesStereoPacketsInStereo) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  // Forced stereo at 64 kb/s, so every packet is stereo-coded.
  opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(2));
  const auto noise = t::white_noise(kFramesPerBlock * 100, 0.05f, 5);
  auto mono = DecoderState::create(DecodeLayout::Mono).value();
  OpusDecoder* plain = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  for (std::size_t k = 0; k < 100; ++k) {
    SCOPED_TRACE(k);
    // Left is 220 Hz and right is 1,700 Hz plus noise, so the two channels clearly differ.
    const auto left = t::sine(220, 48000, kFramesPerBlock, false, 0.3f, k * kFramesPerBlock);
    const auto right = t::sine(1700, 48000, kFramesPerBlock, false, 0.2f, k * kFramesPerBlock);
    std::vector<float> pcm(kSamplesPerBlock);
    for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
      pcm[2 * i] = left[i];
      pcm[2 * i + 1] = right[i] + noise[k * kFramesPerBlock + i];
    }
    std::uint8_t packet[1275];
    const int n = opus_encode_float(enc, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    // Confirms that the packet really is stereo-coded before the mono decoder is checked.
    ASSERT_EQ(opus_packet_get_nb_channels(packet), 2);
    Block out;
    ASSERT_TRUE(mono.decode(std::span(packet, static_cast<std::size_t>(n)), out).has_value());
    // The Mono layout decoder has switched to stereo decoding for this packet.
    EXPECT_FALSE(mono.decoding_mono());
    ASSERT_EQ(opus_decode_float(plain, packet, n, pcm.data(), 960, 0), 960);
    // The block must match a plain stereo libopus decode exactly. Both decoders take the same 100
    // packets in lockstep, so their states stay identical.
    ASSERT_TRUE(std::equal(pcm.begin(), pcm.end(), out.samples().begin()));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(plain);
}

}  // namespace
}  // namespace zef::audio::opus
