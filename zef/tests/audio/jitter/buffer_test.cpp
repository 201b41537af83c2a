#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <zef/audio/jitter/buffer.hpp>

namespace zef::audio::jitter {
namespace {

using ruvo_common::Bytes;

JitterEntry entry(std::int32_t time_point, std::int32_t seq, bool eos = false) {
  JitterEntry e;
  e.sequence_number = seq;
  e.time_point = time_point;
  e.payload = Bytes::copy_from(std::string_view("p" + std::to_string(seq)));
  e.is_end_of_spurt = eos;
  return e;
}

// The payload text of a packet answer, "" for silence, "lost:<next or ->" for a loss.
std::string describe(const JitterOutput& out) {
  if (auto* p = std::get_if<JitterPacket>(&out)) {
    return std::string(p->payload.as_string_view()) + (p->skipped ? "+skip" : "");
  }
  if (auto* l = std::get_if<JitterLost>(&out)) {
    return "lost:" + (l->next ? std::string(l->next->as_string_view()) : std::string("-"));
  }
  return "";
}

TEST(JitterBuffer, DepthFromRoundTripTime) {
  using std::chrono::milliseconds;
  EXPECT_EQ(JitterBuffer::depth_blocks(milliseconds(100)), 2);
  EXPECT_EQ(JitterBuffer::depth_blocks(milliseconds(0)), 2);
  EXPECT_EQ(JitterBuffer::depth_blocks(milliseconds(-50)), 2);
  EXPECT_EQ(JitterBuffer::depth_blocks(std::chrono::seconds(10)), 3);  // f = 1800
  EXPECT_EQ(JitterBuffer::depth_blocks(std::chrono::hours(24 * 365 * 100)),
            (INT32_MAX + 3600LL) / 1800);  // saturates
}

TEST(JitterBuffer, NewStreamStartsTwoBlocksDeepAtAnyTimestamp) {
  // The last two cross 2^31 and 2^32 while the buffer places the first packet.
  for (std::int32_t t : {90000, 1800, INT32_MIN + 1000, 1000}) {
    SCOPED_TRACE(t);
    JitterBuffer buf;
    buf.push(entry(t, 7));
    EXPECT_EQ(buf.playout_timestamp(), wrapping_add(t, -3600));
    EXPECT_EQ(buf.slot_count(), 2u);
    EXPECT_EQ(buf.slot(0), nullptr);
    ASSERT_NE(buf.slot(1), nullptr);
    EXPECT_EQ(describe(buf.pop()), "");
    EXPECT_EQ(describe(buf.pop()), "p7");
    EXPECT_EQ(buf.playout_timestamp(), t);
    EXPECT_TRUE(buf.in_spurt());
    EXPECT_EQ(buf.counters().audio_silence, 1u);
    EXPECT_EQ(buf.counters().audio_voice, 1u);
  }
}

TEST(JitterBuffer, RefusesMisalignedAndRepeatedPackets) {
  JitterBuffer buf;
  buf.push(entry(18000, 1));
  buf.push(entry(18000 + 900, 2));
  buf.push(entry(18000, 1));
  EXPECT_EQ(buf.counters().packets_seen, 3u);
  EXPECT_EQ(buf.counters().packets_invalid, 1u);
  EXPECT_EQ(buf.counters().packets_repeated, 1u);
  EXPECT_EQ(buf.slot_count(), 2u);
}

TEST(JitterBuffer, SteadyStreamCrossingTheWrapPlaysEveryPacket) {
  // Timestamps and sequence numbers run through 2^31 (signed) and 2^32 (unsigned) wrap.
  for (std::uint32_t start : {0x7FFFF000u, 0xFFFFF000u}) {
    SCOPED_TRACE(start);
    JitterBuffer buf;
    std::uint32_t t = start;
    auto seq = static_cast<std::int32_t>(start + 0x800);
    buf.push(entry(static_cast<std::int32_t>(t), seq));
    buf.pop();
    for (int i = 0; i < 20; ++i) {
      t += 1800;
      buf.push(entry(static_cast<std::int32_t>(t), wrapping_add(seq, i + 1)));
      auto out = buf.pop();
      ASSERT_TRUE(std::holds_alternative<JitterPacket>(out)) << i;
    }
    const auto& c = buf.counters();
    EXPECT_EQ(c.packets_processed, 20u);
    EXPECT_EQ(c.packets_lost, 0u);
    EXPECT_EQ(c.packets_invalid + c.packets_too_late + c.packets_too_early + c.rewinds, 0u);
  }
}

TEST(JitterBuffer, LossInsideSpurtUsesFollowingPacketThenTurnsToSilence) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));
  buf.pop();
  EXPECT_EQ(describe(buf.pop()), "p1");
  // 5400 is lost; 7200 arrives: the loss answer carries it for FEC.
  buf.push(entry(7200, 3));
  EXPECT_EQ(describe(buf.pop()), "lost:p3");
  EXPECT_EQ(describe(buf.pop()), "p3");
  EXPECT_EQ(buf.counters().packets_lost, 1u);
  EXPECT_EQ(buf.counters().audio_lost_fec, 1u);
  // Nothing more arrives: 10 pops of loss (200 ms), then silence leaves the spurt.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(describe(buf.pop()), "lost:-") << i;
  EXPECT_TRUE(buf.in_spurt());
  EXPECT_EQ(describe(buf.pop()), "");
  EXPECT_FALSE(buf.in_spurt());
  EXPECT_EQ(buf.counters().audio_lost, 11u);
}

TEST(JitterBuffer, EndOfSpurtMakesTheGapSilence) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));
  buf.push(entry(5400, 2, /*eos=*/true));
  buf.pop();
  buf.pop();
  EXPECT_EQ(describe(buf.pop()), "p2");
  EXPECT_FALSE(buf.in_spurt());
  EXPECT_EQ(describe(buf.pop()), "");
  EXPECT_EQ(buf.counters().audio_lost, 0u);
}

TEST(JitterBuffer, LatePacketRewindsUnlessALaterOneWasPlayed) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));
  buf.pop();
  buf.pop();                                 // p1 at 3600
  EXPECT_EQ(describe(buf.pop()), "lost:-");  // 5400 handed out as a loss
  buf.push(entry(5400, 2));                  // arrives late: rewind and play it
  EXPECT_EQ(buf.counters().rewinds, 1u);
  EXPECT_EQ(buf.playout_timestamp(), 3600);
  EXPECT_EQ(describe(buf.pop()), "p2");
  buf.push(entry(3600, 1));  // already played
  buf.push(entry(1800, 0));  // before the last played one
  EXPECT_EQ(buf.counters().packets_too_late, 2u);
  // Far behind the window: too late without looking at the last played one.
  buf.push(entry(5400 - 101 * 1800, 9));
  EXPECT_EQ(buf.counters().packets_too_late, 3u);
}

TEST(JitterBuffer, PacketBeyondTheWindowMovesItForward) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));  // playout 0: slot 1
  buf.push(entry(1800, 0));  // slot 0
  buf.push(entry(181800, 2));
  const auto& c = buf.counters();
  EXPECT_EQ(c.packets_dropped, 1u);
  EXPECT_EQ(c.packets_too_early, 1u);
  EXPECT_EQ(buf.playout_timestamp(), 1800);
  EXPECT_EQ(buf.slot_count(), 100u);
  ASSERT_NE(buf.slot(0), nullptr);
  EXPECT_EQ(buf.slot(0)->sequence_number, 1);
  ASSERT_NE(buf.slot(99), nullptr);
  EXPECT_EQ(buf.slot(99)->time_point, 181800);
  for (std::size_t i = 1; i < 99; ++i) EXPECT_EQ(buf.slot(i), nullptr);
  // Catch-up, one slot per pop on top of the one handed out: the packet in front is
  // discarded, then the empty slots.
  EXPECT_EQ(describe(buf.pop()), "");
  EXPECT_EQ(c.audio_voice_accelerated, 1u);
  buf.pop();
  EXPECT_EQ(c.audio_silence_accelerated, 1u);
  EXPECT_EQ(buf.slot_count(), 96u);
}

TEST(JitterBuffer, FarJumpAfterEmptyFrontSkipsTheEmptySlots) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));  // slots: [empty, p1]
  buf.push(entry(3600 + 200 * 1800, 2));
  // k = 2 slots dropped (the empty one and p1), nothing left; the entry lands in slot 99.
  EXPECT_EQ(buf.counters().packets_dropped, 2u);
  EXPECT_EQ(buf.slot_count(), 100u);
  EXPECT_EQ(buf.slot(99)->sequence_number, 2);
  EXPECT_EQ(wrapping_distance(buf.slot(99)->time_point, buf.playout_timestamp()), 100 * 1800);
}

TEST(JitterBuffer, IdleBufferRestartsAtAnyTimestamp) {
  JitterBuffer buf;
  buf.push(entry(3600, 1));
  buf.pop();
  buf.pop();
  for (int i = 0; i < 10; ++i) buf.pop();
  // 10 empty pops: idle 18000; the next packet restarts the timeline, far away or behind.
  for (std::int32_t t : {INT32_MIN + 77 * 1800 + 5, 900}) {
    buf.push(entry(t, 5));
    EXPECT_EQ(buf.playout_timestamp(), wrapping_add(t, -3600));
    EXPECT_EQ(buf.counters().packets_invalid, 0u);
    buf.pop();
    EXPECT_EQ(describe(buf.pop()), "p5");
    for (int i = 0; i < 10; ++i) buf.pop();
  }
}

TEST(JitterBuffer, HoursOfIdlePopsStillRestart) {
  // 1.3 million empty pops (7.2 hours) would run a 32-bit idle counter past 2^31.
  JitterBuffer buf;
  for (int i = 0; i < 1'300'000; ++i) buf.pop();
  buf.push(entry(123 * 1800 + 17, 1));
  buf.pop();
  EXPECT_EQ(describe(buf.pop()), "p1");
}

TEST(JitterBuffer, CatchUpDiscardsOnePacketPer100Ms) {
  JitterBuffer buf;
  // A burst fills 10 slots: [empty, p1 .. p9].
  for (int i = 1; i <= 9; ++i) buf.push(entry(3600 + (i - 1) * 1800, i));
  std::string played;
  for (int i = 0; i < 12; ++i) {
    // The stream keeps coming, one packet per pop, so the depth stays high.
    buf.push(entry(3600 + (9 + i) * 1800, 10 + i));
    played += describe(buf.pop()) + " ";
  }
  // The empty front goes first, then one packet is skipped, and the next skip waits 9000 ticks.
  EXPECT_EQ(buf.counters().audio_silence_accelerated, 1u);
  EXPECT_EQ(buf.counters().audio_voice_accelerated, 3u);
  EXPECT_EQ(played, "p1 p3+skip p4 p5 p6 p7 p9+skip p10 p11 p12 p13 p15+skip ");
  EXPECT_EQ(buf.counters().packets_lost, 3u);
}

TEST(JitterBuffer, SequenceGapsCountLostPacketsWithWrap) {
  struct Case {
    std::int32_t first, second;
    std::uint32_t lost;
  };
  for (auto c : {Case{10, 13, 2}, Case{13, 10, 0}, Case{10, 10, 0}, Case{INT32_MAX, INT32_MIN, 0},
                 Case{INT32_MAX - 1, INT32_MIN + 2, 3}, Case{-1, 0, 0}, Case{-2, 1, 2},
                 Case{0, INT32_MIN, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " -> " << c.second);
    JitterBuffer buf;
    buf.push(entry(3600, c.first));
    buf.push(entry(5400, c.second));
    buf.pop();
    buf.pop();
    buf.pop();
    EXPECT_EQ(buf.counters().packets_processed, 2u);
    EXPECT_EQ(buf.counters().packets_lost, c.lost);
    EXPECT_EQ(buf.last_played_sequence_number(), c.second);
  }
}

}  // namespace
}  // namespace zef::audio::jitter
