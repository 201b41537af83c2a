/*
 * Checks that logging is disabled when no sink is installed. While a CaptureSink lives, it records
 * messages at or above its level: trace is dropped under a Debug sink, and arguments fill the {}
 * placeholders. count matches records whose target starts with the given prefix.
 */
#include <gtest/gtest.h>

#include <ruvo_common/log.hpp>

namespace ruvo_common {
namespace {

TEST(Log, SilentWithoutSinkAndCapturedWithOne) {
  EXPECT_FALSE(log::enabled(log::Level::Error));
  {
    log::CaptureSink capture(log::Level::Debug);
    log::trace("ruvo_common::quic::connect", "dropped {}", 1);
    log::debug("ruvo_common::h3::frame", "frame {} of {}", 1, "x");
    log::error("ruvo_common::http", "failed");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "frame 1 of x");
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(capture.count("ruvo_common::h3"), 1u);
    EXPECT_EQ(log::level_name(records[1].level), "ERROR");
  }
  // Leaving the scope removes the capture sink, so logging is disabled again.
  EXPECT_FALSE(log::enabled(log::Level::Error));
}

}  // namespace
}  // namespace ruvo_common
