// Local port numbers of the sockets a room opens.
#include <gtest/gtest.h>

#include <limits>
#include <ruvo_client_lib/socket/port.hpp>
#include <set>
#include <thread>
#include <vector>

namespace ruvo_client_lib::socket {
namespace {

TEST(PortCounter, CountsFromOneAndRefusesPastTheLastPort) {
  PortCounter counter;
  EXPECT_EQ(counter.take(), 1u);
  EXPECT_EQ(counter.take(), 2u);

  // Starting at the last port, it hands that one out once, then refuses every later take.
  PortCounter near_end(1048575);
  EXPECT_EQ(near_end.take(), 1048575u);
  EXPECT_EQ(near_end.take(), std::nullopt);
  EXPECT_EQ(near_end.take(), std::nullopt);
}

TEST(PortCounter, KeepsRefusingAtTheTopInsteadOfWrapping) {
  // Starting past the last port near the 32-bit maximum, each take is refused and the count never
  // wraps back to low ports.
  PortCounter top(std::numeric_limits<std::uint32_t>::max() - 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(top.take(), std::nullopt) << i;
}

TEST(PortCounter, HandsOutDistinctPortsAcrossThreads) {
  PortCounter counter;
  std::vector<std::vector<std::uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) mine.push_back(*counter.take());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& mine : taken) all.insert(mine.begin(), mine.end());
  // 4 threads taking 1000 each must give 4000 distinct ports. Ending at 1 and 4000 shows there are
  // no gaps or repeats.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 4000u);
}

}  // namespace
}  // namespace ruvo_client_lib::socket
