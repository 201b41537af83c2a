#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <zef/audio/pipeline/decoder.hpp>

#include "audio/pipeline/voice_stream.hpp"
#include "audio/signals.hpp"

namespace zef::audio::pipeline::decoder {
namespace {

using namespace zef::audio::testing;
using Bytes = std::vector<std::uint8_t>;

Decoder make(std::uint32_t rate, bool stereo) {
  auto d = Decoder::create(rate, stereo);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

std::vector<float> pop(Decoder& d, std::size_t n, bool* silent = nullptr) {
  std::vector<float> out(n, 123.0f);
  auto r = d.pop(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (silent != nullptr && r) *silent = *r;
  return out;
}

// The speech of the lossy-channel tests: espeak-ng at 22,050 Hz turned into 48 kHz stereo.
const std::vector<float>& speech48k() {
  static const std::vector<float> s = [] {
    auto mono = speech(
        "Voice packets arrive late, early, twice, or not at all. "
        "The quick brown fox jumps over the lazy dog.");
    return mono ? to_stereo48k(*mono, 22050) : std::vector<float>{};
  }();
  return s;
}

// Plays `packets` through a 48 kHz stereo decoder, one 20-ms pop per packet slot; `arrivals[i]`
// lists the packets pushed just before pop i. Returns the whole output.
std::vector<float> play(const std::vector<VoicePacket>& packets,
                        const std::vector<std::vector<std::size_t>>& arrivals,
                        Decoder* keep = nullptr) {
  Decoder d = make(48000, true);
  std::vector<float> out;
  for (const auto& batch : arrivals) {
    for (auto i : batch) EXPECT_TRUE(d.push(packets[i].datagram()).has_value());
    auto block = pop(d, 1920);
    out.insert(out.end(), block.begin(), block.end());
  }
  if (keep != nullptr) *keep = std::move(d);
  return out;
}

// Packet i arrives just before pop i; pop i hands out packet i − 1, so n + 1 pops play them all.
std::vector<std::vector<std::size_t>> in_order(std::size_t n,
                                               const std::vector<bool>& dropped = {}) {
  std::vector<std::vector<std::size_t>> a(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (dropped.empty() || !dropped[i]) a[i].push_back(i);
  }
  return a;
}

// Signal-to-noise ratio in dB of `decoded` (delayed by `lag` samples) against `ref`, over the
// 20-ms frames listed.
double snr_db(std::span<const float> ref, std::span<const float> decoded, std::size_t lag,
              const std::vector<std::size_t>& frames) {
  double sig = 0, err = 0;
  for (auto f : frames) {
    for (std::size_t i = f * 1920; i < (f + 1) * 1920 && i < ref.size(); ++i) {
      if (i + lag >= decoded.size()) break;
      sig += static_cast<double>(ref[i]) * ref[i];
      double e = static_cast<double>(decoded[i + lag]) - ref[i];
      err += e * e;
    }
  }
  return 10 * std::log10(sig / std::max(err, 1e-12));
}

TEST(Decoder, NewDecoderPopsSilence) {
  Decoder d = make(48000, false);
  bool silent = false;
  auto out = pop(d, 960, &silent);
  EXPECT_TRUE(silent);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  std::vector<float> none;
  EXPECT_EQ(d.pop(none), true);
  EXPECT_TRUE(d.is_silent());
  EXPECT_EQ(d.peer_id(), 0u);
  EXPECT_EQ(d.active_channels(), 0u);
}

TEST(Decoder, RefusedDatagramsChangeNothing) {
  Decoder d = make(48000, false);
  ASSERT_EQ(d.push(media_datagram(9, {Pos{2, 16}})), true);
  struct Case {
    Bytes datagram;
    std::string text;
  };
  const Case cases[] = {
      {{0x02, 0x22, 0x00, 0x07, 0x68, 0x69}, "failed to decode packet; not a media datagram"},
      {{0x01, 0xC1}, "failed to decode packet; the type decoded isn't match with the expected one"},
      {{0x00, 0x05, 0x90, 0xFF}, "failed to decode packet; trailing bytes"},
      {{0x01, 0x05, 0x91, 0x91, 0x40, 0x80}, "failed to decode packet; invalid channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = d.push(c.datagram);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DecoderErrorKind::Decode);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(d.peer_id(), 9u);
    ASSERT_EQ(d.positions().size(), 1u);
    EXPECT_EQ(d.positions()[0].channel.value(), 2);
  }
  // An unknown kind is read past: no error, no change.
  EXPECT_EQ(d.push(Bytes{0x07, 0x05, 0x90}), false);
  EXPECT_EQ(d.peer_id(), 9u);
  EXPECT_EQ(d.jitter_buffer().counters().packets_seen, 0u);
}

TEST(Decoder, PositionsFromMediaAndAudioDatagrams) {
  Decoder d = make(48000, false);
  auto first = media_datagram(3, {Pos{1, 16, -40, 1}, Pos{3}});
  EXPECT_EQ(d.push(first), true);
  EXPECT_EQ(d.push(first), false);
  EXPECT_EQ(d.jitter_buffer().counters().packets_seen, 0u);
  EXPECT_EQ(d.peer_id(), 3u);
  ASSERT_EQ(d.positions().size(), 2u);
  EXPECT_EQ(d.positions()[0].x.to_f32(), 1.0f);
  EXPECT_EQ(d.positions()[0].y.to_f32(), -2.5f);
  EXPECT_EQ(d.positions()[0].z.to_f32(), 0.0625f);
  EXPECT_EQ(d.active_channels(), 0b1010u);
  // Same channels in another order, or one coordinate moved: a change.
  EXPECT_EQ(d.push(media_datagram(3, {Pos{3}, Pos{1, 16, -40, 1}})), true);
  EXPECT_EQ(d.push(media_datagram(3, {Pos{3}, Pos{1, 16, -40, 2}})), true);
  EXPECT_EQ(d.push(media_datagram(3, {Pos{3}})), true);
  // An audio datagram from another sender overwrites both and feeds the jitter buffer.
  std::uint8_t payload[] = {0xF8, 0xFF, 0xFE};
  EXPECT_EQ(d.push(audio_datagram(4, {Pos{3}}, 5, 1800, false, payload)), false);
  EXPECT_EQ(d.peer_id(), 4u);
  EXPECT_EQ(d.jitter_buffer().counters().packets_seen, 1u);
  EXPECT_EQ(d.push(media_datagram(4, {})), true);
  EXPECT_EQ(d.active_channels(), 0u);
}

TEST(Decoder, DumpShowsJitterCountersAndFormat) {
  Decoder d = make(44100, true);
  std::uint8_t payload[] = {0xF8, 0xFF, 0xFE};
  ASSERT_TRUE(d.push(audio_datagram(4, {}, 5, 1800, false, payload)));
  ASSERT_TRUE(d.push(audio_datagram(4, {}, 5, 1800, false, payload)));
  auto dump = d.dump();
  const auto& o = dump.as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].first, "decoder");
  EXPECT_EQ(o[1].first, "pipeline");
  EXPECT_EQ(o[2].first, "sample_rate");
  EXPECT_EQ(o[2].second.as_u64(), 44100u);
  EXPECT_EQ(o[3].first, "stereo");
  EXPECT_EQ(o[3].second.as_bool(), true);
  EXPECT_TRUE(o[1].second.as_array().empty());
  const auto* jb = ruvo_common::json::find(o[0].second.as_object(), "jitter_buffer");
  ASSERT_NE(jb, nullptr);
  EXPECT_EQ(ruvo_common::json::find(jb->as_object(), "packets_seen")->as_u64(), 2u);
  EXPECT_EQ(ruvo_common::json::find(jb->as_object(), "packets_repeated")->as_u64(), 1u);
}

TEST(Decoder, StreamAcrossTimestampWrapPlaysEveryPacket) {
  // Sequence numbers through 2^32, timestamps through 2^32 and then on towards 2^31.
  auto tone = to_stereo48k(sine(440, 48000, 48000, false, 0.3f), 48000);
  auto packets = encode_stream(tone, true, 0xFFFFFFF8u, 0xFFFFF000u);
  Decoder d = make(48000, true);
  auto out = play(packets, in_order(packets.size()), &d);
  const auto& c = d.jitter_buffer().counters();
  EXPECT_EQ(c.packets_processed, packets.size());
  EXPECT_EQ(c.packets_lost + c.packets_invalid + c.packets_too_late + c.audio_lost, 0u);
  auto left = channel(out, 2, 0);
  EXPECT_NEAR(tone_power(std::span(left).subspan(4800, 38400), 440, 48000), 0.0225, 0.005);
}

TEST(Decoder, LossyChannelStaysAlignedAndFecBeatsConcealment) {
  const auto& ref = speech48k();
  ASSERT_FALSE(ref.empty()) << why_no_signal({"espeak-ng"});
  auto packets = encode_stream(ref, /*fec=*/true, 100, 5000);
  const std::size_t n = packets.size();

  // 10% of the datagrams lost at random (never the first two, which start the timeline).
  std::mt19937 rng(1234);
  std::vector<bool> dropped(n + 1);
  std::vector<std::size_t> lost_frames, all_frames;
  for (std::size_t i = 0; i < n; ++i) {
    all_frames.push_back(i);
    dropped[i] = i >= 2 && rng() % 10 == 0;
    if (dropped[i]) lost_frames.push_back(i);
  }
  ASSERT_GT(lost_frames.size(), n / 20);
  std::size_t followed = 0;  // losses whose next packet arrived
  for (auto j : lost_frames) followed += !dropped[j + 1];

  // Pop i hands out packet i − 1. With the packet after a loss in time, the loss is rebuilt
  // from that packet's in-band FEC; when it comes one pop later (still in time for its own
  // slot), the decoder can only conceal.
  auto fec_arrivals = in_order(n, dropped);
  auto late_arrivals = fec_arrivals;
  for (auto j : lost_frames) {
    if (dropped[j + 1] || j + 1 >= n) continue;
    std::erase(late_arrivals[j + 1], j + 1);
    late_arrivals[j + 2].insert(late_arrivals[j + 2].begin(), j + 1);
  }

  Decoder dec_fec = make(48000, true), dec_plc = make(48000, true);
  auto clean = play(packets, in_order(n));
  auto fec = play(packets, fec_arrivals, &dec_fec);
  auto plc = play(packets, late_arrivals, &dec_plc);

  // Every pop gave 20 ms: nothing stretched or skipped, and the delay is the same in the first
  // second as in the last.
  ASSERT_EQ(fec.size(), (n + 1) * 1920);
  auto [c_start, lag_start] =
      best_correlation(std::span(ref).first(96000), std::span(fec).first(96000 + 3000), 3000);
  auto tail = ref.size() - 96000 - 3000;
  auto [c_end, lag_end] = best_correlation(std::span(ref).subspan(tail, 96000),
                                           std::span(fec).subspan(tail, 96000 + 3000), 3000);
  EXPECT_EQ(lag_start, lag_end);
  EXPECT_GE(lag_start, 1920u);  // one block of jitter-buffer depth, plus the codec's delay
  EXPECT_LE(lag_start, 1920u + 2 * 480);
  EXPECT_GT(c_start, 0.7);
  EXPECT_GT(c_end, 0.7);
  const std::size_t lag = lag_start;

  const auto& cf = dec_fec.jitter_buffer().counters();
  EXPECT_EQ(cf.audio_lost, lost_frames.size());
  EXPECT_EQ(cf.audio_lost_fec, followed);
  EXPECT_EQ(cf.packets_lost, lost_frames.size());
  EXPECT_EQ(dec_plc.jitter_buffer().counters().audio_lost_fec, 0u);
  EXPECT_EQ(dec_plc.jitter_buffer().counters().audio_lost, lost_frames.size());

  // Concealment fills the gaps: no lost frame inside speech comes out as digital silence.
  for (auto j : lost_frames) {
    auto frame = std::span(plc).subspan(j * 1920 + lag, 1920);
    if (rms(std::span(ref).subspan(j * 1920, 1920)) > 0.05) {
      EXPECT_GT(rms(frame), 0.0) << j;
    }
  }

  double snr_clean = snr_db(ref, clean, lag, all_frames);
  double snr_lost_fec = snr_db(ref, fec, lag, lost_frames);
  double snr_lost_plc = snr_db(ref, plc, lag, lost_frames);
  double snr_all_fec = snr_db(ref, fec, lag, all_frames);
  double snr_all_plc = snr_db(ref, plc, lag, all_frames);
  std::printf(
      "%zu of %zu packets lost; SNR clean %.2f dB; lost frames: FEC %.2f dB, "
      "concealment %.2f dB; overall: FEC %.2f dB, concealment %.2f dB\n",
      lost_frames.size(), n, snr_clean, snr_lost_fec, snr_lost_plc, snr_all_fec, snr_all_plc);
  EXPECT_GT(snr_lost_fec, snr_lost_plc + 1.0);
  EXPECT_GT(snr_all_fec, snr_all_plc);
  EXPECT_GT(snr_clean, snr_all_fec);
}

TEST(Decoder, ReorderedAndDuplicatedDatagramsDecodeAsInOrder) {
  auto tone = sine(300, 48000, 48000, true, 0.3f);
  auto noise = white_noise(tone.size(), 0.05f, 7);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += noise[i];
  auto packets = encode_stream(tone, true, 1, 1800);
  const std::size_t n = packets.size();
  auto expected = play(packets, in_order(n));

  // Adjacent pairs swapped, every fifth packet sent twice (once again two slots later).
  std::vector<std::vector<std::size_t>> arrivals(n + 1);
  arrivals[0] = {0};
  for (std::size_t i = 1; i + 1 < n; i += 2) arrivals[i] = {i + 1, i};
  if (n % 2 == 0) arrivals[n - 1].push_back(n - 1);
  for (std::size_t i = 0; i < n; i += 5) arrivals[std::min(i + 1, n)].push_back(i);
  Decoder d = make(48000, true);
  auto got = play(packets, arrivals, &d);
  EXPECT_EQ(got, expected);
  EXPECT_GT(d.jitter_buffer().counters().packets_repeated, 0u);
  EXPECT_EQ(d.jitter_buffer().counters().audio_lost, 0u);
}

TEST(Decoder, SilenceFlagFollowsTheTalkSpurt) {
  auto tone = sine(500, 48000, 960 * 5, true, 0.3f);
  auto packets = encode_stream(tone, true, 10, 18000);
  packets.back().eos = true;
  Decoder d = make(48000, false);
  std::vector<bool> flags;
  for (std::size_t i = 0; i < packets.size() + 4; ++i) {
    if (i < packets.size()) {
      ASSERT_TRUE(d.push(packets[i].datagram()));
    }
    bool silent = false;
    pop(d, 960, &silent);
    flags.push_back(silent);
  }
  // One pop of buffer depth, five of speech, then silence after the end of the spurt.
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, false, false, true, true, true}));
  EXPECT_TRUE(d.is_silent());
}

TEST(Decoder, OddStereoPopsKeepChannelsApart) {
  // Left 440 Hz, right 1,000 Hz: a swapped frame would move energy across.
  std::vector<float> st;
  auto l = sine(440, 48000, 48000, false, 0.4f);
  auto r = sine(1000, 48000, 48000, false, 0.4f);
  for (std::size_t i = 0; i < l.size(); ++i) st.insert(st.end(), {l[i], r[i]});
  // Music mode at 128 kb/s keeps two unrelated channels apart (voice mode would mix them).
  auto packets = encode_stream(st, true, 0, 0, 128000, 0, /*voip=*/false);
  for (std::uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    Decoder d = make(rate, true);
    std::vector<float> out;
    std::size_t next = 0;
    const std::size_t sizes[] = {1, 479, 961, 3, 2, 1279};
    for (std::size_t k = 0; out.size() < rate * 2 * 8 / 10; ++k) {
      // Keep the jitter buffer fed a little ahead of the output.
      while (next < packets.size() && next * 1920 * rate / 48000 <= out.size() + 4 * rate / 50) {
        ASSERT_TRUE(d.push(packets[next++].datagram()));
      }
      auto block = pop(d, sizes[k % std::size(sizes)]);
      out.insert(out.end(), block.begin(), block.end());
    }
    auto left = channel(out, 2, 0), right = channel(out, 2, 1);
    auto mid_l = std::span(left).subspan(rate / 5, rate / 2);
    auto mid_r = std::span(right).subspan(rate / 5, rate / 2);
    EXPECT_GT(tone_power(mid_l, 440, rate), 20 * tone_power(mid_l, 1000, rate));
    EXPECT_GT(tone_power(mid_r, 1000, rate), 20 * tone_power(mid_r, 440, rate));
  }
}

// Mono output lets libopus decode one channel (its own mix-down of a stereo stream) instead of
// decoding two and mixing them afterwards. The result must stay close to the mix-down of the
// stereo decode, on speech coded as mono and as stereo packets, through losses rebuilt from FEC,
// concealed losses and the catch-up that runs a skipped packet through. Tolerance, as the error
// below the signal: speech with alike channels (what a voice sender sends) 40 dB; everything
// below 8 kHz (16 kHz output) 60 dB; unlike channels coded as stereo 18 dB at 48 kHz, where
// the one-channel decode leaves out the phase inversion of intensity-coded high bands, which
// the mean of a stereo decode partly cancels. The energy stays within 0.25 dB throughout.
TEST(Decoder, MonoOutputStaysCloseToTheStereoMixDown) {
  const auto& speech = speech48k();
  ASSERT_FALSE(speech.empty()) << why_no_signal({"espeak-ng"});
  // Two unlike channels: the speech on the left; on the right the speech 7 ms later and
  // quieter, over noise.
  std::vector<float> apart = speech;
  auto noise = white_noise(speech.size() / 2, 0.02f, 11);
  for (std::size_t i = 0; i < speech.size() / 2; ++i) {
    apart[2 * i + 1] = (i >= 336 ? 0.6f * speech[2 * (i - 336)] : 0.0f) + noise[i];
  }
  struct Signal {
    const char* name;
    const std::vector<float>* stereo;
    int bitrate;
    bool voip;
    int channels;
    double full_band_db;  // the tolerance at 48 kHz
  };
  const Signal signals[] = {
      {"speech, libopus's choice", &speech, 32000, true, OPUS_AUTO, 40},
      {"speech, mono packets", &speech, 32000, true, 1, 40},
      {"unlike channels, stereo packets", &apart, 64000, true, 2, 18},
      {"unlike channels, music mode", &apart, 96000, false, 2, 18},
  };
  for (const auto& sig : signals) {
    auto packets =
        encode_stream(*sig.stereo, true, 9, 900, sig.bitrate, 15, sig.voip, sig.channels);
    const std::size_t n = packets.size();
    // Runs of one to three packets lost: the first of a run is concealed, the last rebuilt
    // from the next packet's FEC.
    std::mt19937 rng(77);
    std::vector<bool> dropped(n + 1);
    for (std::size_t i = 2; i + 3 < n; ++i) {
      if (rng() % 12 == 0) {
        const std::size_t run = 1 + rng() % 3;
        for (std::size_t k = 0; k < run; ++k) dropped[i + k] = true;
        i += run;
      }
    }
    // Every 60 pops the next nine packets arrive at once: the buffer grows past its limit and
    // catches up by skipping one.
    std::vector<std::vector<std::size_t>> bursts(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t phase = i % 60;
      bursts[phase >= 30 && phase < 39 ? i - phase + 30 : i].push_back(i);
    }
    struct Arrivals {
      const char* name;
      std::vector<std::vector<std::size_t>> order;
    };
    const Arrivals patterns[] = {
        {"in order", in_order(n)}, {"losses", in_order(n, dropped)}, {"bursts", bursts}};
    for (const auto& pattern : patterns) {
      for (std::uint32_t rate : {48000u, 16000u}) {
        SCOPED_TRACE(::testing::Message() << sig.name << ", " << pattern.name << ", " << rate);
        Decoder stereo = make(rate, true), mono = make(rate, false);
        std::vector<float> mixed, got;
        const std::size_t frames = rate / 50;
        for (const auto& batch : pattern.order) {
          for (auto i : batch) {
            ASSERT_TRUE(stereo.push(packets[i].datagram()));
            ASSERT_TRUE(mono.push(packets[i].datagram()));
          }
          auto st = pop(stereo, 2 * frames);
          for (std::size_t i = 0; i < frames; ++i) {
            mixed.push_back((st[2 * i] * 1.4142135f + st[2 * i + 1] * 1.4142135f) * 0.5f);
          }
          auto m = pop(mono, frames);
          got.insert(got.end(), m.begin(), m.end());
        }
        const auto& c = mono.jitter_buffer().counters();
        // (At 16 kHz the converter reads a block ahead, so losses are concealed there.)
        if (pattern.name == std::string_view("losses") && rate == 48000) {
          EXPECT_GT(c.audio_lost_fec, 0u);
          EXPECT_GT(c.audio_lost, c.audio_lost_fec);
        }
        if (pattern.name == std::string_view("bursts")) {
          EXPECT_GT(c.audio_voice_accelerated, 0u);
        }
        double sig_power = 0, got_power = 0, err_power = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
          const double e = static_cast<double>(got[i]) - mixed[i];
          sig_power += static_cast<double>(mixed[i]) * mixed[i];
          got_power += static_cast<double>(got[i]) * got[i];
          err_power += e * e;
        }
        const double snr = 10 * std::log10(sig_power / std::max(err_power, 1e-20));
        const double gain = 10 * std::log10(got_power / sig_power);
        std::printf("%s, %s, %u Hz: error %.1f dB below the mix-down, energy %+.3f dB\n", sig.name,
                    pattern.name, rate, snr, gain);
        EXPECT_GT(snr, rate == 48000 ? sig.full_band_db : 60.0);
        EXPECT_LT(std::abs(gain), 0.25);
      }
    }
  }
}

// Mono output is the mix-down of the stereo decode. Packets coded in stereo must be decoded in
// stereo for it: libopus's one-channel decode of them differs whenever the channels do, by
// little for a quieter copy and much for a delayed one. Here the senders' channels differ in
// level and time only, as a voice encoder's input does; libopus codes all of them in stereo at
// these rates, and the mono output must be the mix-down up to float rounding, at every rate.
TEST(Decoder, MonoOutputIsTheStereoMixDownForStereoPackets) {
  const auto& speech = speech48k();
  ASSERT_FALSE(speech.empty()) << why_no_signal({"espeak-ng"});
  struct Channels {
    const char* name;
    float right_gain;
    std::size_t right_delay;  // frames
  };
  const Channels kinds[] = {
      {"equal channels", 1.0f, 0}, {"right at half", 0.5f, 0}, {"right a 7-ms copy", 1.0f, 336}};
  for (const auto& kind : kinds) {
    std::vector<float> stereo_in = speech;
    for (std::size_t i = 0; i < speech.size() / 2; ++i) {
      stereo_in[2 * i + 1] =
          i >= kind.right_delay ? kind.right_gain * speech[2 * (i - kind.right_delay)] : 0.0f;
    }
    for (int bitrate : {32000, 64000}) {
      auto packets = encode_stream(stereo_in, true, 5, 900, bitrate, 15, true, OPUS_AUTO);
      std::size_t coded_stereo = 0;
      for (const auto& p : packets)
        coded_stereo += opus_packet_get_nb_channels(p.payload.data()) == 2;
      for (std::uint32_t rate : {48000u, 44100u, 16000u}) {
        SCOPED_TRACE(::testing::Message() << kind.name << ", " << bitrate << " b/s, " << rate);
        ASSERT_EQ(coded_stereo, packets.size());
        Decoder stereo = make(rate, true), mono = make(rate, false);
        const std::size_t frames = rate / 50;
        double signal = 0, error = 0;
        for (const auto& batch : in_order(packets.size())) {
          for (auto i : batch) {
            ASSERT_TRUE(stereo.push(packets[i].datagram()));
            ASSERT_TRUE(mono.push(packets[i].datagram()));
          }
          const auto st = pop(stereo, 2 * frames);
          const auto m = pop(mono, frames);
          for (std::size_t i = 0; i < frames; ++i) {
            const double mixed = (st[2 * i] * 1.4142135f + st[2 * i + 1] * 1.4142135f) * 0.5f;
            signal += mixed * mixed;
            error += (m[i] - mixed) * (m[i] - mixed);
          }
        }
        const double sdr = 10 * std::log10(signal / std::max(error, 1e-30));
        std::printf("%s, %d b/s, %u Hz: mono output %.1f dB from the stereo mix-down\n", kind.name,
                    bitrate, rate, sdr);
        EXPECT_GT(sdr, 120.0);
      }
    }
  }
}

// A sender whose packets switch between mono and stereo coding: packets coded in mono go
// through the one-channel state, and the state that takes over after a switch starts from the
// packets played last, so the switches cost no more than a small error around them.
TEST(Decoder, MonoOutputFollowsASenderSwitchingChannelCount) {
  const auto& speech = speech48k();
  ASSERT_FALSE(speech.empty()) << why_no_signal({"espeak-ng"});
  std::vector<float> stereo_in = speech;
  for (std::size_t i = 0; i < speech.size() / 2; ++i) stereo_in[2 * i + 1] *= 0.5f;
  // One encoder forced to mono and to stereo in turn, for runs of 20 packets.
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<VoicePacket> packets;
  std::size_t switches = 0;
  for (std::size_t pos = 0; pos + 1920 <= stereo_in.size(); pos += 1920) {
    const std::size_t k = packets.size();
    opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS((k / 20) % 2 == 0 ? 1 : 2));
    std::uint8_t buf[1275];
    const int n = opus_encode_float(enc, stereo_in.data() + pos, 960, buf, sizeof buf);
    ASSERT_GT(n, 0);
    packets.push_back({static_cast<std::uint32_t>(5 + k),
                       static_cast<std::uint32_t>(900 + 1800 * k), false,
                       std::vector<std::uint8_t>(buf, buf + n)});
    if (k > 0) {
      switches += opus_packet_get_nb_channels(buf) !=
                  opus_packet_get_nb_channels(packets[k - 1].payload.data());
    }
  }
  opus_encoder_destroy(enc);
  ASSERT_GE(switches, 4u);
  Decoder stereo = make(48000, true), mono = make(48000, false);
  double signal = 0, error = 0;
  for (const auto& batch : in_order(packets.size())) {
    for (auto i : batch) {
      ASSERT_TRUE(stereo.push(packets[i].datagram()));
      ASSERT_TRUE(mono.push(packets[i].datagram()));
    }
    const auto st = pop(stereo, 1920);
    const auto m = pop(mono, 960);
    for (std::size_t i = 0; i < 960; ++i) {
      const double mixed = (st[2 * i] * 1.4142135f + st[2 * i + 1] * 1.4142135f) * 0.5f;
      signal += mixed * mixed;
      error += (m[i] - mixed) * (m[i] - mixed);
    }
  }
  const double sdr = 10 * std::log10(signal / std::max(error, 1e-30));
  std::printf("switching every 20 packets: mono output %.1f dB from the stereo mix-down\n", sdr);
  EXPECT_GT(sdr, 45.0);
}

}  // namespace
}  // namespace zef::audio::pipeline::decoder
