// Which repetitions of the scale benchmark give a figure: one whose datagrams did not all come
// back would divide the server's CPU by work it never did.
#include "scale_repetition.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ScaleRepetition, OnlyALosslessRepetitionGivesAFigure) {
  struct Case {
    std::uint64_t sent, received, ended;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {150, 150, 0, std::nullopt},
      {150, 0, 0, "150 of 150 datagrams lost"},
      {30000, 29999, 0, "1 of 30000 datagrams lost"},
      {0, 0, 0, "no datagram was sent"},
      // A client that dropped out is named as such, not as an anonymous loss.
      {30000, 29850, 1, "1 client connections ended during the run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.received) + " received");
    EXPECT_EQ(vesk_bench::scale_repetition_failure(c.sent, c.received, c.ended), c.failure);
  }
}

}  // namespace
