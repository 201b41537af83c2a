/*
 * Checks that a new Block holds kSamplesPerBlock zeroed samples, is not silent and carries one
 * timestamp taken during construction, and that moving a Block hands over its sample buffer
 * instead of copying it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <zef/audio/block.hpp>

namespace zef::audio::block {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Block, NewBlockIsZeroedLoudAndStampedOnce) {
  const double before = now_seconds();
  Block b;
  const double after = now_seconds();
  ASSERT_EQ(b.samples().size(), kSamplesPerBlock);
  for (float v : b.samples()) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(b.silent());
  ASSERT_EQ(b.qos_timestamps().size(), 1u);
  // The 1e-6 slack absorbs floating-point rounding at the bracket edges.
  EXPECT_GE(b.qos_timestamps()[0], before - 1e-6);
  EXPECT_LE(b.qos_timestamps()[0], after + 1e-6);
}

TEST(Block, MovingKeepsTheSampleArray) {
  Block a;
  a.samples()[7] = 0.25f;
  const float* data = a.samples().data();
  Block b = std::move(a);
  // Equal data pointers show the buffer was moved, not copied.
  EXPECT_EQ(b.samples().data(), data);
  EXPECT_EQ(b.samples()[7], 0.25f);
}

}  // namespace
}  // namespace zef::audio::block
