/*
 * Checks that AudioDecoder, a jitter buffer paired with an Opus decoder, turns each pop into the
 * block libopus itself would produce. The main test runs a libopus decoder by hand (Reference)
 * through the same normal, FEC and concealment decodes the buffer should choose. Each Reference
 * call must come in the same order as the pop it mirrors, or its state drifts and every later
 * comparison fails. The other tests cover a failing decode and the layout of the JSON dump.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <zef/audio/opus/audio_decoder.hpp>

#include "audio/pipeline/voice_stream.hpp"
#include "audio/signals.hpp"

namespace zef::audio::opus {
namespace {

using namespace zef::audio::testing;
using jitter::JitterEntry;
namespace json = ruvo_common::json;

// Sequence number and time point are cast to int32, so values of 2^31 and above turn negative:
// 0xFFFFFFFE becomes -2, as the dump test expects.
JitterEntry entry(const VoicePacket& p) {
  JitterEntry e;
  e.sequence_number = static_cast<std::int32_t>(p.seq);
  e.time_point = static_cast<std::int32_t>(p.ts);
  e.payload = ruvo_common::Bytes::copy_from(p.payload);
  e.is_end_of_spurt = p.eos;
  return e;
}

// Builds a decoder around a fresh, empty jitter buffer; a failed create is reported as a test
// failure.
AudioDecoder make() {
  auto d = AudioDecoder::create(jitter::JitterBuffer());
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// libopus driven by hand: what each answer of the buffer must decode to.
class Reference {
 public:
  Reference() { dec_ = opus_decoder_create(48000, 2, &err_); }
  ~Reference() { opus_decoder_destroy(dec_); }
  // A null packet means a lost frame, which libopus conceals. With a packet and fec set, libopus
  // rebuilds the frame before that packet from its in-band FEC. The buffer holds 960 frames of two
  // channels, which is 20 ms at 48 kHz.
  std::vector<float> decode(const std::vector<std::uint8_t>* p, bool fec) {
    std::vector<float> pcm(1920);
    int n =
        opus_decode_float(dec_, p ? p->data() : nullptr, p ? static_cast<opus_int32>(p->size()) : 0,
                          pcm.data(), 960, fec ? 1 : 0);
    EXPECT_EQ(n, 960);
    return pcm;
  }

 private:
  int err_ = 0;
  OpusDecoder* dec_;
};

std::vector<float> samples(const block::Block& b) {
  return {b.samples().begin(), b.samples().end()};
}

TEST(AudioDecoder, EachAnswerDecodesAsLibopusWould) {
  auto tone = sine(700, 48000, 960 * 12, true, 0.3f);
  auto noise = white_noise(tone.size(), 0.02f, 3);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += noise[i];
  auto p = encode_stream(tone, true, 40, 3600);
  AudioDecoder d = make();
  Reference ref;
  auto& jb = d.jitter_buffer();

  // Start: one empty slot of depth (silence, libopus untouched), then packet 0.
  jb.push(entry(p[0]));
  auto b = d.pop();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->silent());
  EXPECT_TRUE(
      std::all_of(b->samples().begin(), b->samples().end(), [](float v) { return v == 0; }));
  jb.push(entry(p[1]));
  b = d.pop();
  EXPECT_FALSE(b->silent());
  EXPECT_EQ(samples(*b), ref.decode(&p[0].payload, false));

  // Packet 2 lost while 3 is there: rebuilt from 3's FEC, then 3 decoded normally.
  jb.push(entry(p[3]));
  // This pop plays packet 1, while packet 3 waits behind the gap at 2.
  EXPECT_EQ(samples(*d.pop()), ref.decode(&p[1].payload, false));
  b = d.pop();
  EXPECT_FALSE(b->silent());
  EXPECT_EQ(samples(*b), ref.decode(&p[3].payload, true));
  jb.push(entry(p[4]));
  EXPECT_EQ(samples(*d.pop()), ref.decode(&p[3].payload, false));
  EXPECT_EQ(samples(*d.pop()), ref.decode(&p[4].payload, false));

  // Packet 5 lost with nothing behind it: concealment.
  b = d.pop();
  EXPECT_EQ(samples(*b), ref.decode(nullptr, true));
  // Slot 2, rebuilt by FEC, and slot 5, concealed, both count as lost; only slot 2 counts as
  // rebuilt by FEC.
  EXPECT_EQ(jb.counters().audio_lost, 2u);
  EXPECT_EQ(jb.counters().audio_lost_fec, 1u);

  // A burst fills 8 slots: the catch-up discards packet 6 and runs the state through it.
  for (int i = 6; i < 12; ++i) jb.push(entry(p[i]));
  // Two more entries past packet 11 reuse its payload and push the slot count above 7.
  jb.push(entry(VoicePacket{52, 3600 + 13 * 1800, false, p[11].payload}));
  jb.push(entry(VoicePacket{53, 3600 + 14 * 1800, false, p[11].payload}));
  ASSERT_GT(jb.slot_count(), 7u);
  b = d.pop();
  EXPECT_EQ(jb.counters().audio_voice_accelerated, 1u);
  // Packet 6 is run through as packet 7's FEC data, so the libopus state stays continuous across
  // the skip.
  ref.decode(&p[7].payload, true);  // the run-through, result thrown away
  EXPECT_EQ(samples(*b), ref.decode(&p[7].payload, false));
}

TEST(AudioDecoder, DecodeErrorIsReportedAndTheBufferMovesOn) {
  AudioDecoder d = make();
  d.jitter_buffer().push(entry(VoicePacket{1, 3600, false, {0xFF, 0xFF, 0xFF}}));
  // The first pop is the depth slot and succeeds silently; the garbage is decoded on the second
  // pop.
  ASSERT_TRUE(d.pop());
  auto b = d.pop();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "opus_decode_float: corrupted stream");
  // The bad packet still counts as processed, so the buffer has moved past it.
  EXPECT_EQ(d.jitter_buffer().counters().packets_processed, 1u);
  // Still in the spurt: the next empty slot is a loss, concealed.
  EXPECT_TRUE(d.pop());
}

TEST(AudioDecoder, DumpShowsBufferStateSorted) {
  AudioDecoder d = make();
  auto dump = d.dump();
  const auto& o = dump.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_silent", "jitter_buffer", "opus", "sequence_number",
                                            "timestamp"}));
  // No packet has played yet, so there is no sequence number.
  EXPECT_TRUE(json::find(o, "sequence_number")->is_null());
  EXPECT_TRUE(json::find(o, "is_silent")->as_bool());
  const auto& jb = json::find(o, "jitter_buffer")->as_object();
  ASSERT_EQ(jb.size(), 15u);
  EXPECT_EQ(jb.front().first, "audio_lost");
  EXPECT_EQ(jb.back().first, "rewinds");
  EXPECT_TRUE(std::is_sorted(jb.begin(), jb.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

  auto tone = sine(700, 48000, 960, true, 0.3f);
  // Numbering starts at 0xFFFFFFFE and 0x80000000, which the dump shows as -2 and INT32_MIN.
  auto p = encode_stream(tone, true, 0xFFFFFFFEu, 0x80000000u);
  d.jitter_buffer().push(entry(p[0]));
  ASSERT_TRUE(d.pop().has_value());
  ASSERT_TRUE(d.pop().has_value());
  dump = d.dump();
  EXPECT_EQ(json::find(dump.as_object(), "sequence_number")->as_i64(), -2);
  EXPECT_EQ(json::find(dump.as_object(), "timestamp")->as_i64(), INT32_MIN);
  EXPECT_FALSE(json::find(dump.as_object(), "is_silent")->as_bool());
  EXPECT_EQ(json::find(json::find(dump.as_object(), "jitter_buffer")->as_object(), "audio_voice")
                ->as_u64(),
            1u);
}

}  // namespace
}  // namespace zef::audio::opus
