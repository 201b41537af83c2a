/*
 * Tests OpenUniStreamTracker through a Recorder that captures every limit the tracker reports
 * through its callback. The tests drive on_new and on_release and then check the sequence of
 * reported limits, along with open() and limit(). A last test compares control_stream_preamble()
 * with a fixed byte sequence.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/uni_streams.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3::uni_streams {
namespace {

struct Recorder {
  std::vector<std::uint32_t> limits;
  // The callback captures this, so the Recorder must outlive the tracker it hands out; each test
  // keeps r on the stack beside t.
  std::shared_ptr<OpenUniStreamTracker> tracker() {
    return std::make_shared<OpenUniStreamTracker>([this](std::uint32_t l) { limits.push_back(l); });
  }
};

TEST(OpenUniStreamTracker, RaisesBeforeCreditRunsOutAndLowersWithSlack) {
  Recorder r;
  auto t = r.tracker();
  for (int i = 0; i < 20; ++i) t->on_new();
  // The tenth stream raised 20 -> 30, the twentieth 30 -> 40.
  EXPECT_EQ(r.limits, (std::vector<std::uint32_t>{30, 40}));
  EXPECT_EQ(t->open(), 20u);
  for (int i = 0; i < 20; ++i) t->on_release();
  // Lowered to 20 when open fell to 10, and kept there down to 0.
  EXPECT_EQ(r.limits, (std::vector<std::uint32_t>{30, 40, 20}));
  EXPECT_EQ(t->limit(), 20u);
  EXPECT_EQ(t->open(), 0u);
}

TEST(OpenUniStreamTracker, TenStreamsReleasedLowerToTenAndTheNextRaisesAgain) {
  Recorder r;
  auto t = r.tracker();
  for (int i = 0; i < 10; ++i) t->on_new();
  for (int i = 0; i < 10; ++i) t->on_release();
  // Ten streams trigger one raise to 30. Releasing all ten lowers the limit to 10, and the next
  // new stream raises it again to 20.
  EXPECT_EQ(r.limits, (std::vector<std::uint32_t>{30, 10}));
  t->on_new();
  EXPECT_EQ(r.limits.back(), 20u);
}

TEST(OpenUniStreamTracker, ThousandsOfStreamsComeAndGoWithoutDrift) {
  Recorder r;
  auto t = r.tracker();
  // 2000 rounds of seven up and seven down would expose any count that failed to return to zero.
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < 7; ++i) t->on_new();
    for (int i = 0; i < 7; ++i) t->on_release();
  }
  EXPECT_EQ(t->open(), 0u);
  // Always between 10 and 30 above the live count.
  EXPECT_GE(t->limit(), 10u);
  EXPECT_LE(t->limit(), 30u);
}

TEST(ControlStream, PreambleIsTheTwentySixBytes) {
  EXPECT_EQ(control_stream_preamble(),
            test::hexv("00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 "
                       "C0 00 00 00 C6 71 70 6A 01"));
}

}  // namespace
}  // namespace ruvo_common::h3::uni_streams
