/*
 * Drives StreamState, the per-stream pair of send and receive halves, through scripted event lists
 * and checks where each half ends up. Each Case lists Ops that apply() turns into exactly one
 * StreamState call or flag change, with Read delegated to read(), which drains bytes and then
 * consumes the end or reset. After the script the test compares both half states, wants_write(),
 * the count of reads and stops that reported the receiving half ended, and the stop or reset code
 * kept. A separate test checks when over() turns true without a close.
 */
#include "quic/stream_state.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <vector>

namespace ruvo_common::quic::detail {
namespace {

using Send = StreamState::Send;
using Recv = StreamState::Recv;

// One event on a stream, as the connection applies it.
struct Op {
  // Each kind maps to one branch of apply(); Blocked is the only one that sets a field
  // (tx_blocked) instead of calling a method.
  enum Kind {
    Queue,
    Finish,
    Wrote,
    Acked,
    Blocked,
    Refuse,
    Reset,
    Data,
    PeerReset,
    Read,
    Stop,
    Close
  };
  Kind kind;
  std::uint64_t n = 0;  // bytes, offset or code
  bool fin = false;     // Wrote, Data: with the end; Close: with a code
};

struct Case {
  const char* name;
  // local picks the stream id passed to the constructor (2 or 3); bidi is passed beside it
  // unchanged.
  bool local, bidi;
  std::vector<Op> ops;
  Send send;
  Recv recv;
  // Compared with wants_write() after every op has run, so it reflects only the final state.
  bool wants_write;
  int ends;            // reads and stops that said the receiving half ended
  std::uint64_t code;  // stop_code when Send::Stopped, else reset_code when a reset is kept
};

// Applies the reader's side as the connection does: every byte, then the end or the reset.
void read(StreamState& st, int& ends) {
  // A kept reset wins over any bytes: they are dropped before read_reset, so in
  // AResetDiscardsTheUnreadBytes the 10 bytes around the reset never reach take().
  if (st.recv == Recv::ResetReceived || st.recv == Recv::ResetRead) {
    st.discard_received();
    ends += st.read_reset();
    return;
  }
  while (!st.rx.empty()) st.take(1000);
  // read_end runs again in DataRead; TheEndIsReadOnce reads twice yet expects ends == 1, so the
  // second call must report nothing.
  if (st.recv == Recv::Fin || st.recv == Recv::DataRead) ends += st.read_end();
}

void apply(StreamState& st, const Op& op, int& ends) {
  // Only Queue and Data use these n bytes; for the other kinds n is a count, offset or code.
  const std::vector<std::uint8_t> bytes(op.n, 0x61);
  switch (op.kind) {
    case Op::Queue:
      return st.queue(Bytes::copy_from(bytes));
    case Op::Finish:
      return st.finish();
    case Op::Wrote:
      // fin marks the end as written with these bytes; with 4 of 10 queued bytes the half stays
      // Finishing until the last 6 go out too.
      return st.wrote(op.n, op.fin);
    case Op::Acked:
      return st.release_acked(op.n);
    case Op::Blocked:
      st.tx_blocked = true;
      return;
    case Op::Refuse:
      return st.refuse();
    case Op::Reset:
      return st.reset();
    case Op::Data:
      return st.received(bytes, op.fin);
    case Op::PeerReset:
      return st.reset_received(op.n);
    case Op::Read:
      return read(st, ends);
    case Op::Stop:
      // stop() returns whether it ended the receiving half; after a reset was already read it adds
      // nothing, which keeps ends at 1.
      ends += st.stop();
      return;
    case Op::Close:
      // fin selects whether n is passed as the close code; with nullopt,
      // ClosedWithoutACodeChangesNoHalf expects both halves unchanged.
      return st.on_closed(op.fin ? std::optional(op.n) : std::nullopt);
  }
}

constexpr bool kLocal = true, kRemote = false, kBidi = true, kUni = false;

class StreamStateTest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamStateTest, EventsLeaveTheHalvesInTheirStates) {
  const Case& c = GetParam();
  asio::io_context io;
  StreamState st(io.get_executor(), c.local ? 2 : 3, c.local, c.bidi);
  int ends = 0;
  for (const Op& op : c.ops) apply(st, op, ends);
  EXPECT_EQ(st.send, c.send);
  EXPECT_EQ(st.recv, c.recv);
  EXPECT_EQ(st.wants_write(), c.wants_write);
  EXPECT_EQ(ends, c.ends);
  // A stopped sending half is checked first, so when both Stopped and a kept reset hold, as in
  // ClosedWithACodeWhileReceivingIsAReset, only stop_code is compared; in other states c.code is
  // ignored.
  if (st.send == Send::Stopped) {
    EXPECT_EQ(st.stop_code, c.code);
  } else if (st.recv == Recv::ResetReceived || st.recv == Recv::ResetRead) {
    EXPECT_EQ(st.reset_code, c.code);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Streams, StreamStateTest, ::testing::Values(
    Case{"BytesWaitToBeWritten", kLocal, kUni, {{Op::Queue, 10}},
         Send::Open, Recv::Receiving, true, 0, 0},
    Case{"TheEndAloneIsWritten", kLocal, kUni, {{Op::Finish}},
         Send::Finishing, Recv::Receiving, true, 0, 0},
    Case{"TheEndWithPartOfTheBytesIsNotYetSent", kLocal, kUni,
         {{Op::Queue, 10}, {Op::Finish}, {Op::Wrote, 4, true}},
         Send::Finishing, Recv::Receiving, true, 0, 0},
    Case{"TheEndWithTheLastBytesIsSent", kLocal, kUni,
         {{Op::Queue, 10}, {Op::Finish}, {Op::Wrote, 4, true}, {Op::Wrote, 6, true}},
         Send::FinSent, Recv::Receiving, false, 0, 0},
    Case{"FlowControlHoldsTheBytes", kLocal, kUni, {{Op::Queue, 10}, {Op::Blocked}},
         Send::Open, Recv::Receiving, false, 0, 0},
    Case{"RefusedByNgtcp2", kLocal, kUni, {{Op::Queue, 10}, {Op::Finish}, {Op::Refuse}},
         Send::Refused, Recv::Receiving, false, 0, 0},
    Case{"ClosedWithUnacknowledgedBytesIsStoppedByThePeer", kLocal, kUni,
         {{Op::Queue, 100}, {Op::Wrote, 50}, {Op::Close, 7, true}},
         Send::Stopped, Recv::Receiving, false, 0, 7},
    Case{"ClosedWithTheEndUnacknowledgedIsStopped", kLocal, kUni,
         {{Op::Queue, 10}, {Op::Finish}, {Op::Wrote, 10, true}, {Op::Close, 7, true}},
         Send::Stopped, Recv::Receiving, false, 0, 7},
    Case{"ClosedWithEverythingAcknowledgedKeepsItsEnd", kLocal, kBidi,
         {{Op::Queue, 10}, {Op::Finish}, {Op::Wrote, 10, true}, {Op::Acked, 10}, {Op::Close, 7, true}},
         Send::FinSent, Recv::ResetReceived, false, 0, 7},
    Case{"OurResetStaysOurs", kLocal, kUni, {{Op::Queue, 10}, {Op::Reset}, {Op::Close, 9, true}},
         Send::Reset, Recv::Receiving, false, 0, 0},
    Case{"ClosedWithoutACodeChangesNoHalf", kLocal, kBidi,
         {{Op::Finish}, {Op::Wrote, 0, true}, {Op::Data, 3, true}, {Op::Close}},
         Send::FinSent, Recv::Fin, false, 0, 0},
    Case{"TheEndIsReadOnce", kRemote, kUni,
         {{Op::Data, 5}, {Op::Data, 5, true}, {Op::Read}, {Op::Read}},
         Send::Open, Recv::DataRead, false, 1, 0},
    Case{"AClosedStreamKeepsTheEndThatArrived", kRemote, kBidi,
         {{Op::Data, 3, true}, {Op::Close, 5, true}},
         Send::Stopped, Recv::Fin, false, 0, 5},
    Case{"AResetDiscardsTheUnreadBytes", kRemote, kUni,
         {{Op::Data, 5}, {Op::PeerReset, 4}, {Op::Data, 5, true}, {Op::Read}, {Op::Read}},
         Send::Open, Recv::ResetRead, false, 1, 4},
    Case{"AResetAfterTheEndWasReadStillReachesTheReader", kRemote, kUni,
         {{Op::Data, 5, true}, {Op::Read}, {Op::PeerReset, 4}, {Op::Read}},
         Send::Open, Recv::ResetRead, false, 1, 4},
    Case{"AResetAfterAStopIsNobodysConcern", kRemote, kUni, {{Op::Stop}, {Op::PeerReset, 4}},
         Send::Open, Recv::Stopped, false, 1, 0},
    Case{"StoppingAfterTheResetWasReadEndsNothingMore", kRemote, kUni,
         {{Op::PeerReset, 3}, {Op::Read}, {Op::Stop}},
         Send::Open, Recv::Stopped, false, 1, 0},
    Case{"ClosedWithACodeWhileReceivingIsAReset", kLocal, kBidi, {{Op::Close, 6, true}},
         Send::Stopped, Recv::ResetReceived, false, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(StreamState, OnlyAFinishedPeerOpenedUniStreamIsOverWithoutAClose) {
  asio::io_context io;
  // A peer-opened stream without a sending half: once its end is read nothing is left on it.
  StreamState uni(io.get_executor(), 3, false, false);
  StreamState bidi(io.get_executor(), 1, false, true);
  for (StreamState* st : {&uni, &bidi}) {
    // Four bytes with the end: over() stays false while they and the end are unread.
    st->received(std::vector<std::uint8_t>(4, 1), true);
    EXPECT_FALSE(st->over());
    // take(100) covers all 4 bytes, so read_end can then report the end.
    st->take(100);
    EXPECT_TRUE(st->read_end());
  }
  EXPECT_TRUE(uni.over());
  EXPECT_FALSE(bidi.over());  // its sending half goes on
  // Closing without a code settles the bidirectional stream's still-open sending half, after which
  // it too is over.
  bidi.on_closed(std::nullopt);
  EXPECT_TRUE(bidi.over());
}

}  // namespace
}  // namespace ruvo_common::quic::detail
