/*
 * Checks the random helpers: the mapping of 32-bit draws to floats at its edges and in bulk, UUID
 * text built from 16 bytes and the shape of random ones, and the MCG31 generator's fixed sequence
 * and per-thread seeding.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ruvo_common/random.hpp>
#include <set>
#include <thread>
#include <vector>

namespace ruvo_common {
namespace {

using congruent_generators::MCG31;

// The mapping rounds to nearest: 0xFFFFFF7F stays one float step below 1.0 while 0xFFFFFF80 rounds
// up to it, and 0x80000000 is half of 2^32, giving 0.5.
TEST(RandomF32Test, RoundingAtTheEdges) {
  EXPECT_EQ(random::f32_from_u32(0), 0.0f);
  EXPECT_EQ(random::f32_from_u32(0xFFFFFF80u), 1.0f);
  EXPECT_EQ(random::f32_from_u32(0xFFFFFFFFu), 1.0f);
  EXPECT_EQ(random::f32_from_u32(0xFFFFFF7Fu), std::nextafter(1.0f, 0.0f));
  EXPECT_EQ(random::f32_from_u32(0x80000000u), 0.5f);
}

TEST(RandomF32Test, DrawsStayInRangeAndVary) {
  std::set<float> seen;
  for (int i = 0; i < 2000; ++i) {
    const float f = random::random_f32();
    // 1.0 is allowed because rounding can reach it, as the test above shows.
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
    seen.insert(f);
  }
  // Allows up to 100 repeats in 2000 draws.
  EXPECT_GT(seen.size(), 1900u);
}

TEST(UuidTest, FormatsBytesLittleEndianWithMaskedVersionAndVariant) {
  std::array<std::uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i);
  // Each group is its bytes in reverse, e.g. bytes 0..3 give 03020100; byte 6 (0x06) becomes 40
  // and byte 8 (0x08) becomes 80 after masking.
  EXPECT_EQ(random::uuid_v4_from_bytes(b), "03020100-0504-0740-0980-0B0A-0F0E0D0C");
  b.fill(0xFF);
  EXPECT_EQ(random::uuid_v4_from_bytes(b), "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF");
}

TEST(UuidTest, RandomTextHasTheShape) {
  const std::string a = random::random_uuid_v4();
  // 32 hex digits in six groups plus five dashes.
  ASSERT_EQ(a.size(), 37u);
  const std::size_t group_ends[] = {8, 13, 18, 23, 28};
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::find(std::begin(group_ends), std::end(group_ends), i) != std::end(group_ends)) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(a[i])) << a;
    }
  }
  const std::string byte6 = a.substr(16, 2);
  const std::string byte8 = a.substr(21, 2);
  // Every byte-6 value the masking above can produce: 0x06 gives 40 and 0xFF gives F0.
  const std::set<std::string> version{"40", "50", "60", "70", "C0", "D0", "E0", "F0"};
  EXPECT_TRUE(version.contains(byte6)) << a;
  EXPECT_TRUE(byte8 == "80" || byte8 == "C0") << a;
  // Two consecutive draws must differ.
  EXPECT_NE(a, random::random_uuid_v4());
}

TEST(Mcg31Test, KnownSequence) {
  // Fixed parts yield a fixed sequence, pinning the generator's arithmetic.
  auto g = MCG31::from_parts(1, 0);
  EXPECT_EQ(g.next(), 1u);
  EXPECT_EQ(g.next(), 20501398u);
  EXPECT_EQ(g.next(), 1799866447u);
}

TEST(Mcg31Test, SeededGeneratorsKeepTheirInvariantsAcrossThreads) {
  std::vector<std::thread> threads;
  // The fixed-part generators are only placeholders; each thread overwrites its slot with a
  // default-constructed one.
  std::vector<MCG31> made(8, MCG31::from_parts(1, 0));
  for (std::size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&made, i] { made[i] = MCG31(); });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> states;
  for (auto& g : made) {
    EXPECT_EQ(g.increment() % 2, 1u);
    EXPECT_LT(g.state(), 1u << 31);
    for (int i = 0; i < 100; ++i) ASSERT_LT(*g.next(), 1u << 31);
    states.insert(g.state());
  }
  // At least two distinct states shows the threads were not all seeded alike.
  EXPECT_GT(states.size(), 1u);
}

}  // namespace
}  // namespace ruvo_common
