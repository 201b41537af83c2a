/*
 * Tests the Encoder, which takes pushed float samples, cuts them into blocks, runs them through
 * its effect pipeline and Opus, and hands them back from pop() as serialized Audio or
 * positions-only Media datagrams. Small CustomEffect doubles steer the chain: one gates on level,
 * one throws, and one withholds blocks. FakeClock stands in for the steady clock so
 * position-update schedules can be stepped without waiting. The helpers pop and parse datagrams,
 * so each test can check sequence numbers, timestamps, end-of-spurt flags, positions and error
 * kinds and texts, usually in the order create, insert effects, push, pop until empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <zef/audio/pipeline/encoder.hpp>

#include "audio/signals.hpp"

namespace zef::audio::pipeline::encoder {
namespace {

using block::Block;
using block::kFramesPerBlock;
using effect::CustomEffect;
using effect::Effect;
using effect::Slot;
using ruvo_common::Bytes;
using ruvo_common::channel::Channel;
using ruvo_common::position::Position;
namespace dg = ruvo_common::datagram;
namespace json = ruvo_common::json;
namespace t = zef::audio::testing;
using namespace std::chrono_literals;

// Marks blocks whose level stays below a threshold as silent, as a voice activity effect would.
class EnergyGate : public CustomEffect {
 public:
  explicit EnergyGate(double threshold = 0.01) : threshold_(threshold) {}
  void process(Slot& slot) override {
    // An empty slot is left alone. All-zero input has an rms of 0, which is below the default
    // 0.01, so a block of zeros is always marked silent.
    if (slot) slot->set_silent(t::rms(slot->samples()) < threshold_);
  }
  // DumpShowsEngineQueueAndChain expects exactly this object in the pipeline listing.
  json::Value dump() const override { return json::Object{{"type", "gate"}}; }

 private:
  double threshold_;
};

// Throws on every call, even for an empty slot, so the exception escapes from the Encoder's pop.
class Throwing : public CustomEffect {
 public:
  void process(Slot&) override { throw std::logic_error("effect fault"); }
  json::Value dump() const override { return nullptr; }
};

// Holds every block back until `release` is set.
class Hold : public CustomEffect {
 public:
  // Keeps a reference, so the caller's bool must outlive the effect; tests flip it between pushes.
  explicit Hold(bool& release) : release_(release) {}
  void process(Slot& slot) override {
    // Every incoming block is taken, and the slot is always emptied before anything is handed
    // back.
    if (slot) held_.push_back(std::move(*slot));
    slot.reset();
    // Once released, it returns the oldest held block, one per call, so a backlog drains in order
    // over later calls.
    if (release_ && !held_.empty()) {
      slot = std::move(held_.front());
      held_.erase(held_.begin());
    }
  }
  json::Value dump() const override { return nullptr; }

 private:
  bool& release_;
  std::vector<Block> held_;
};

struct FakeClock {
  // Starts well after the epoch, so tests can only move it forward with +=.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  Encoder::Clock clock() {
    // Captures this and reads now on each call: the FakeClock must outlive the Encoder, and
    // assigning to now moves the Encoder's time.
    return [this] { return now; };
  }
};

// Fields not set here keep their EncoderSettings defaults, including no position schedule.
EncoderSettings settings(std::uint32_t rate = 48000, bool stereo = false) {
  EncoderSettings s;
  s.sample_rate = rate;
  s.stereo = stereo;
  return s;
}

struct Popped {
  std::vector<std::uint8_t> bytes;
  dg::Datagram datagram;
};

// Pops one datagram and parses it (no session prefix: it starts at the kind byte).
std::optional<Popped> pop(Encoder& e) {
  std::array<std::uint8_t, 2048> out{};
  auto n = e.pop(out);
  // pop yields an optional size inside a result: an error fails the test, while an empty optional
  // means nothing is queued.
  EXPECT_TRUE(n.has_value()) << n.error().text();
  if (!n || !*n) return std::nullopt;
  // Copies only the n bytes written, so the parse sees no trailing zeros from the buffer.
  std::vector<std::uint8_t> bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**n));
  auto d = dg::Datagram::parse(Bytes::copy_from(bytes));
  EXPECT_TRUE(d.has_value()) << d.error().text();
  if (!d) return std::nullopt;
  return Popped{std::move(bytes), std::move(*d)};
}

std::vector<Popped> pop_all(Encoder& e) {
  std::vector<Popped> all;
  while (auto p = pop(e)) all.push_back(std::move(*p));
  return all;
}

TEST(Encoder, PopBeforeAnyPushSendsNothingEvenWithADueSchedule) {
  FakeClock clock;
  auto s = settings();
  s.position_update_interval = 1000ms;
  // A 1000 ms schedule is due at creation, yet without pushed audio pop still has nothing to send.
  auto e = Encoder::create(0, s, clock.clock()).value();
  clock.now += 5s;
  EXPECT_FALSE(pop(e).has_value());
}

TEST(Encoder, TwentyMillisecondsBecomeOneAudioDatagram) {
  auto e = Encoder::create(77, settings()).value();
  // Read before pushing, because encoding a block advances both counters.
  const std::uint32_t seq = e.opus_for_test().sequence_number();
  const std::uint32_t ts = e.opus_for_test().timestamp();
  e.push(t::sine(440, 48000, kFramesPerBlock, false));
  auto p = pop(e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->bytes[0], 0x01);  // audio kind
  ASSERT_EQ(p->datagram.kind, dg::Kind::Audio);
  EXPECT_EQ(p->datagram.media.peer_id.value, 77u);
  ASSERT_EQ(p->datagram.media.positions.size(), 1u);
  EXPECT_EQ(p->datagram.media.positions[0], Position::origin(Channel()));
  EXPECT_EQ(p->datagram.audio.sequence_number, seq);
  // The counter is advanced by one block before stamping, so the first packet carries ts + 1800.
  EXPECT_EQ(p->datagram.audio.timestamp, ts + 1800);
  EXPECT_FALSE(p->datagram.audio.is_end_of_spurt);
  EXPECT_GT(p->datagram.audio.payload.size(), 10u);
  EXPECT_FALSE(e.is_silent());
  // Exactly one block was pushed, so exactly one datagram comes out.
  EXPECT_FALSE(pop(e).has_value());
}

// Speech between two stretches of silence: nothing before the speech, contiguous sequence
// numbers, timestamps that keep counting through suppressed blocks, and one end-of-spurt
// packet per spurt.
TEST(Encoder, SilenceIsSuppressedAroundSpeech) {
  auto speech = t::speech("Hello there");
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  // 22050 zeros are one second at the 22050 Hz rate used below.
  std::vector<float> input(22050, 0.0f);  // 1 s of silence
  input.insert(input.end(), speech->begin(), speech->end());
  input.insert(input.end(), 22050, 0.0f);
  auto e = Encoder::create(0, settings(22050, false)).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  const std::uint32_t ts0 = e.opus_for_test().timestamp();
  const std::uint32_t seq0 = e.opus_for_test().sequence_number();
  std::vector<Popped> all;
  // Feeds 220-sample pieces, with a shorter last piece, and drains after each push so the packets
  // stay in order.
  for (std::size_t pos = 0; pos < input.size(); pos += 220) {
    e.push(std::span(input).subspan(pos, std::min<std::size_t>(220, input.size() - pos)));
    for (auto& p : pop_all(e)) all.push_back(std::move(p));
  }
  ASSERT_GT(all.size(), 10u);
  std::size_t spurt_ends = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].datagram.kind, dg::Kind::Audio);
    // Suppressed blocks take no sequence numbers, so the numbers stay contiguous across the gaps.
    EXPECT_EQ(all[i].datagram.audio.sequence_number, seq0 + i);
    spurt_ends += all[i].datagram.audio.is_end_of_spurt;
  }
  EXPECT_GE(spurt_ends, 1u);
  EXPECT_TRUE(all.back().datagram.audio.is_end_of_spurt);
  EXPECT_TRUE(e.is_silent());
  // The first packet follows a second of suppressed blocks: about 50 × 1800 ticks later.
  const std::uint32_t first_gap = all.front().datagram.audio.timestamp - ts0;
  // Accepts 45 blocks or more instead of exactly 50, leaving some slack.
  EXPECT_GE(first_gap, 45u * 1800u);
  EXPECT_EQ(first_gap % 1800u, 0u);
  // Every packet of a spurt is one block after the one before.
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::uint32_t gap = all[i].datagram.audio.timestamp - all[i - 1].datagram.audio.timestamp;
    EXPECT_EQ(gap % 1800u, 0u);
    if (!all[i - 1].datagram.audio.is_end_of_spurt) {
      EXPECT_EQ(gap, 1800u) << i;
    }
  }
  // Every spurt end is followed by silence: the next packet, if any, has a gap.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].datagram.audio.is_end_of_spurt) {
      EXPECT_GT(all[i + 1].datagram.audio.timestamp - all[i].datagram.audio.timestamp, 1800u);
    }
  }
}

TEST(Encoder, SilenceOnlyWithAScheduleSendsPositionsOncePerInterval) {
  FakeClock clock;
  auto s = settings();
  s.position_update_interval = 1000ms;
  auto e = Encoder::create(0, s, clock.clock()).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  const std::vector<float> quiet(kFramesPerBlock, 0.0f);
  std::vector<int> sent_at_block;
  for (int i = 0; i < 200; ++i) {  // 4 s in 20-ms steps
    e.push(quiet);
    if (auto p = pop(e)) {
      EXPECT_EQ(p->datagram.kind, dg::Kind::Media);
      // The exact bytes expected for peer 0 with only the default origin position.
      EXPECT_EQ(p->bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x91, 0x90}));
      sent_at_block.push_back(i);
    }
    clock.now += 20ms;
  }
  // The first send is due at creation. After that, 50 blocks of 20 ms make one 1000 ms interval,
  // giving blocks 0, 50, 100 and 150.
  EXPECT_EQ(sent_at_block, (std::vector<int>{0, 50, 100, 150}));
}

TEST(Encoder, ScheduleRestartsAfterFallingBehind) {
  FakeClock clock;
  auto s = settings();
  s.position_update_interval = 1000ms;
  auto e = Encoder::create(0, s, clock.clock()).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  const std::vector<float> quiet(kFramesPerBlock, 0.0f);
  e.push(quiet);
  ASSERT_TRUE(pop(e).has_value());  // due at creation
  // A send at 1000 s moves the deadline to 1001 s. At 1003.5 s it is due again and, restarted from
  // now, moves to 1004.5 s.
  clock.now += 3500ms;              // more than one interval behind
  e.push(quiet);
  ASSERT_TRUE(pop(e).has_value());
  // 1004.499 s is before 1004.5 s, so nothing is sent. The next step to 1004.501 s passes it.
  clock.now += 999ms;  // the deadline restarted from now, not from the old deadline
  e.push(quiet);
  EXPECT_FALSE(pop(e).has_value());
  clock.now += 2ms;
  e.push(quiet);
  EXPECT_TRUE(pop(e).has_value());
}

// An interval beyond what the nanosecond clock can add must not wrap the deadline into the past.
TEST(Encoder, HugeIntervalsDoNotOverflowTheDeadline) {
  FakeClock clock;
  auto s = settings();
  // Converting this to nanoseconds and adding it to now would overflow. The test expects the
  // deadline to stay in the far future.
  s.position_update_interval = std::chrono::milliseconds::max();
  auto e = Encoder::create(0, s, clock.clock()).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  const std::vector<float> quiet(kFramesPerBlock, 0.0f);
  e.push(quiet);
  EXPECT_TRUE(pop(e).has_value());  // due at creation
  for (int i = 0; i < 3; ++i) {
    clock.now += 1h;
    e.push(quiet);
    EXPECT_FALSE(pop(e).has_value());
  }
}

TEST(Encoder, PositionChangeWithoutScheduleSendsOnePositionsOnlyDatagram) {
  auto e = Encoder::create(5, settings()).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  const std::vector<float> quiet(kFramesPerBlock, 0.0f);
  e.push(quiet);
  // With no schedule, a silent block with unchanged positions produces nothing.
  EXPECT_FALSE(pop(e).has_value());
  ASSERT_TRUE(e.set_position(Position::from_f32(Channel::from_number(3).value(), 1.5f, -2.0f, 0.0f))
                  .has_value());
  e.push(quiet);
  auto p = pop(e);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->datagram.kind, dg::Kind::Media);
  // The default origin on channel 0 stays at index 0, and channel 3 follows it.
  ASSERT_EQ(p->datagram.media.positions.size(), 2u);
  EXPECT_EQ(p->datagram.media.positions[1].channel.value(), 3);
  // Expected fixed-point bits for 1.5 and -2.0.
  EXPECT_EQ(p->datagram.media.positions[1].x.bits, 24);
  EXPECT_EQ(p->datagram.media.positions[1].y.bits, -32);
  e.push(quiet);
  // A change is sent once, not on every later block.
  EXPECT_FALSE(pop(e).has_value());
  // Clearing a channel that has no position still counts as a change.
  e.clear_position(Channel::from_number(40).value());
  e.push(quiet);
  EXPECT_TRUE(pop(e).has_value());
}

TEST(Encoder, TwelveChannelsAtMostSortedByChannel) {
  auto e = Encoder::create(0, settings()).value();
  // Twelve distinct channels. Channel 0 replaces the default origin instead of adding a thirteenth
  // entry.
  for (int c : {11, 63, 0, 5, 7, 9, 1, 2, 3, 4, 6, 8}) {
    ASSERT_TRUE(
        e.set_position(Position::from_f32(Channel::from_number(c).value(), 1, 1, 1)).has_value())
        << c;
  }
  // A thirteenth channel is refused with PositionLimit.
  auto full = e.set_position(Position::origin(Channel::from_number(10).value()));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), EncoderErrorKind::PositionLimit);
  EXPECT_EQ(full.error().text(), "position limit reached (12)");
  // Updating a channel that is already present is still accepted at the limit.
  ASSERT_TRUE(
      e.set_position(Position::from_f32(Channel::from_number(63).value(), 9, 9, 9)).has_value());
  std::vector<int> channels;
  for (const Position& p : e.positions()) channels.push_back(p.channel.value());
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 63}));
  // Channel 63 sorts last. Its updated x of 9 is expected as 144 bits.
  EXPECT_EQ(e.positions().back().x.bits, 144);
  e.push(t::sine(440, 48000, kFramesPerBlock, false));
  auto p = pop(e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->datagram.media.positions.size(), 12u);
  EXPECT_EQ(p->datagram.media.positions[11].channel.value(), 63);
}

TEST(Encoder, ClearingChannelZeroLeavesDatagramsWithoutPositions) {
  auto e = Encoder::create(0, settings()).value();
  // Removes the default origin entry, leaving the list empty.
  e.clear_position(Channel());
  e.push(t::sine(440, 48000, kFramesPerBlock, false));
  auto p = pop(e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->datagram.media.positions.size(), 0u);
}

TEST(Encoder, DatagramThatDoesNotFitFailsAndThePacketIsLost) {
  auto e = Encoder::create(0, settings()).value();
  const std::uint32_t seq = e.opus_for_test().sequence_number();
  // Two blocks are pushed: the first pop fails on the 10-byte buffer, and the second block is
  // still there.
  e.push(t::sine(440, 48000, 2 * kFramesPerBlock, false));
  std::array<std::uint8_t, 10> small{};
  auto r = e.pop(small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EncoderErrorKind::Serialization);
  EXPECT_TRUE(r.error().text().starts_with("failed to encode packet; ")) << r.error().text();
  auto next = pop(e);
  ASSERT_TRUE(next.has_value());
  // The failed packet already used its sequence number, so the next packet is seq + 1.
  EXPECT_EQ(next->datagram.audio.sequence_number, seq + 1);
  // With the queue empty, even a zero-length buffer gives an empty optional, not an error.
  EXPECT_FALSE(e.pop(std::span<std::uint8_t>()).value().has_value());
}

TEST(Encoder, RefusesRatesTheResamplerCannotTakeAndOpusSettingsItRejects) {
  // Each case pairs a setting that create must refuse with the exact error kind and text.
  const struct {
    std::uint32_t rate;
    std::uint32_t bitrate;
    EncoderErrorKind kind;
    const char* text;
  } cases[] = {
      {0, 32000, EncoderErrorKind::SampleRate,
       "unsupported sample rate 0 Hz; must be 188 to 12288000 Hz"},
      {187, 32000, EncoderErrorKind::SampleRate,
       "unsupported sample rate 187 Hz; must be 188 to 12288000 Hz"},
      {12288001, 32000, EncoderErrorKind::SampleRate,
       "unsupported sample rate 12288001 Hz; must be 188 to 12288000 Hz"},
      {48000, 0x80000000u, EncoderErrorKind::Opus,
       "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
  };
  for (const auto& c : cases) {
    auto s = settings(c.rate);
    s.bitrate = c.bitrate;
    auto e = Encoder::create(0, s);
    ASSERT_FALSE(e.has_value()) << c.rate;
    EXPECT_EQ(e.error().kind(), c.kind);
    EXPECT_EQ(e.error().text(), c.text);
  }
  // 188 Hz, the bottom of the stated range, is accepted.
  EXPECT_TRUE(Encoder::create(0, settings(188)).has_value());
}

TEST(Encoder, NumbersWrapAt32Bits) {
  auto e = Encoder::create(0, settings()).value();
  // The timestamp starts one block below the maximum. After +1800 it lands on 0xFFFFFFFF, and the
  // next block wraps it to 1799, then 3599.
  e.opus_for_test().set_numbering_for_test(0xFFFFFFFFu, 0xFFFFFFFFu - 1800);
  e.push(t::sine(440, 48000, 3 * kFramesPerBlock, false));
  auto all = pop_all(e);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].datagram.audio.sequence_number, 0xFFFFFFFFu);
  EXPECT_EQ(all[0].datagram.audio.timestamp, 0xFFFFFFFFu);
  EXPECT_EQ(all[1].datagram.audio.sequence_number, 0u);
  EXPECT_EQ(all[1].datagram.audio.timestamp, 1799u);
  EXPECT_EQ(all[2].datagram.audio.timestamp, 3599u);
  const json::Value dump = e.dump();
  const json::Value* enc = json::find(dump.as_object(), "encoder");
  ASSERT_NE(enc, nullptr);
  // The dump reports the timestamp of the last packet stamped.
  EXPECT_EQ(*json::find(enc->as_object(), "timestamp"), json::Value(3599));
}

TEST(Encoder, ChainFailureLosesOnlyTheBlockInHand) {
  auto e = Encoder::create(0, settings()).value();
  const auto id = e.pipeline()->insert(0, Effect(std::make_unique<Throwing>())).value();
  e.push(t::sine(440, 48000, 3 * kFramesPerBlock, false));
  std::array<std::uint8_t, 2048> out{};
  // The exception from the first block escapes pop. Only that block is lost, and two stay queued.
  EXPECT_THROW((void)e.pop(out), std::logic_error);
  EXPECT_EQ(e.queued_blocks(), 2u);
  auto r = e.pop(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EncoderErrorKind::Pipeline);
  // After the throw, the pipeline reports itself poisoned. That pop also takes a block from the
  // queue.
  EXPECT_EQ(r.error().text(), "lock poisoned");
  EXPECT_EQ(e.queued_blocks(), 1u);
  (void)id;
}

TEST(Encoder, BlocksHeldInTheChainAdvanceTheTimestampOnlyWhenTheyLeave) {
  bool release = false;
  auto e = Encoder::create(0, settings()).value();
  e.pipeline()->insert(0, Effect(std::make_unique<Hold>(release))).value();
  const std::uint32_t ts0 = e.opus_for_test().timestamp();
  e.push(t::sine(440, 48000, 3 * kFramesPerBlock, false));
  // The holder keeps all three blocks, so the queue empties but nothing is encoded and the
  // timestamp does not move.
  EXPECT_FALSE(pop(e).has_value());
  EXPECT_EQ(e.queued_blocks(), 0u);
  EXPECT_EQ(e.opus_for_test().timestamp(), ts0);
  release = true;
  // After release, this push lets the oldest held block out. It is stamped as the first block to
  // leave: ts0 + 1800.
  e.push(t::sine(440, 48000, kFramesPerBlock, false));
  auto p = pop(e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->datagram.audio.timestamp, ts0 + 1800);
}

TEST(Encoder, DumpShowsEngineQueueAndChain) {
  auto e = Encoder::create(0, settings(44100, true)).value();
  e.pipeline()->insert(0, Effect(std::make_unique<EnergyGate>())).value();
  // 3 × 1764 interleaved values are 60 ms of stereo at 44.1 kHz. After resampling, at least two
  // blocks are expected in the queue.
  e.push(std::vector<float>(3 * 1764, 0.1f));
  const json::Value dump = e.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : dump.as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"encoder", "pipeline", "queue", "sample_rate", "stereo"}));
  EXPECT_EQ(*json::find(dump.as_object(), "sample_rate"), json::Value(44100));
  EXPECT_EQ(*json::find(dump.as_object(), "stereo"), json::Value(true));
  const std::size_t blocks = e.queued_blocks();
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(*json::find(dump.as_object(), "queue"),
            json::Value(json::Object{{"entries", blocks}, {"size", blocks * 1920}}));
  EXPECT_EQ(*json::find(dump.as_object(), "pipeline"),
            json::Value(json::Array{json::Object{{"type", "gate"}}}));
}

// A tone pushed at 44.1 kHz stereo in 10-ms pieces comes back out of the datagrams' Opus
// payloads at its frequency, one packet per 20 ms.
TEST(Encoder, ToneSurvivesResamplingAndEncoding) {
  auto s = settings(44100, true);
  s.bitrate = 128000;  // the test tone's channels are in antiphase: keep real stereo coding
  auto e = Encoder::create(0, s).value();
  // A separate decoder turns the payloads back into samples for a round-trip check.
  auto dec = opus::DecoderState::create().value();
  const auto input = t::sine(1000, 44100, 44100 * 2, true, 0.5f);
  std::vector<float> left;
  std::size_t packets = 0;
  // 882 interleaved values are 441 stereo frames, or 10 ms. Two seconds of input takes 200 pushes.
  for (std::size_t pos = 0; pos < input.size(); pos += 882) {
    e.push(std::span(input).subspan(pos, 882));
    for (auto& p : pop_all(e)) {
      ASSERT_EQ(p.datagram.kind, dg::Kind::Audio);
      Block out;
      ASSERT_TRUE(dec.decode(p.datagram.audio.payload, out).has_value());
      // Keeps only the left channel of the decoded interleaved block.
      const auto l = t::channel(out.samples(), 2, 0);
      left.insert(left.end(), l.begin(), l.end());
      ++packets;
    }
  }
  // Two seconds at 20 ms per packet is 100 packets. The lower bound of 98 allows for blocks still
  // held back at the end.
  EXPECT_GE(packets, 98u);
  EXPECT_LE(packets, 100u);
  // Skips the first half second of decoded 48 kHz output, then analyses one second.
  const auto steady = std::span(left).subspan(48000 / 2, 48000);
  // The power at 1000 Hz must be within 10% of the expected value.
  EXPECT_NEAR(t::tone_power(steady, 1000, 48000), 0.25 * 0.25, 0.25 * 0.25 * 0.1);
}

}  // namespace
}  // namespace zef::audio::pipeline::encoder
