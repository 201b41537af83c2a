#include <gtest/gtest.h>

#include <cstring>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/bytes_builder.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo_common {
namespace {

TEST(Bytes, SlicesShareStorageAndClamp) {
  auto b = Bytes::copy_from(std::string_view("hello world"));
  auto s = b.slice(6, 11);
  EXPECT_EQ(s.as_string_view(), "world");
  EXPECT_EQ(s.data(), b.data() + 6);
  EXPECT_EQ(s.slice(1, 100).as_string_view(), "orld");
  EXPECT_TRUE(s.slice(4, 2).empty());
  EXPECT_EQ(Bytes{}, Bytes::from_vector({}));
}

// Under the address sanitizer a slice that did not keep its allocation would read freed memory.
TEST(Bytes, SlicesKeepTheAllocationAfterTheOriginalIsGone) {
  Bytes tail;
  Bytes from_vector_tail;
  {
    const auto copied = Bytes::copy_from(std::string_view("0123456789"));
    tail = copied.slice(7, 10);
    std::vector<std::uint8_t> v{'a', 'b', 'c', 'd'};
    const std::uint8_t* where = v.data();
    const auto owned = Bytes::from_vector(std::move(v));
    EXPECT_EQ(owned.data(), where);  // taken over, not copied
    from_vector_tail = owned.slice_from(2);
  }
  EXPECT_EQ(tail.as_string_view(), "789");
  EXPECT_EQ(from_vector_tail.as_string_view(), "cd");
}

TEST(Bytes, MovedFromIsEmptyAndCopiesShare) {
  auto a = Bytes::copy_from(std::string_view("abc"));
  const Bytes copy = a;
  EXPECT_EQ(copy.data(), a.data());
  Bytes moved = std::move(a);
  EXPECT_EQ(moved.as_string_view(), "abc");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(a.data(), nullptr);
  Bytes target = Bytes::copy_from(std::string_view("xyz"));
  target = std::move(moved);
  EXPECT_EQ(target.as_string_view(), "abc");
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy.as_string_view(), "abc");
}

// What was written stays where it was written: the frozen bytes are the builder's allocation,
// cut to the length given, and the builder keeps no way to write into them.
TEST(BytesBuilder, FreezesWhatWasWrittenWithoutACopy) {
  Bytes tail;
  {
    BytesBuilder b(8);
    ASSERT_EQ(b.span().size(), 8u);
    std::memcpy(b.data(), "abcdefgh", 8);
    const std::uint8_t* where = b.data();
    const Bytes frozen = std::move(b).freeze(5);
    EXPECT_EQ(frozen.as_string_view(), "abcde");
    EXPECT_EQ(frozen.data(), where);
    EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move): emptied by freeze
    EXPECT_EQ(b.data(), nullptr);
    tail = frozen.slice_from(3);
  }
  EXPECT_EQ(tail.as_string_view(), "de");  // the slice keeps the allocation

  struct Case {
    std::size_t capacity, frozen;
    std::string_view expected;
  };
  for (const Case& c : {Case{4, 9, "wxyz"}, Case{4, 0, ""}, Case{0, 0, ""}}) {
    BytesBuilder b(c.capacity);
    if (c.capacity != 0) std::memcpy(b.data(), "wxyz", c.capacity);
    const Bytes frozen = std::move(b).freeze(c.frozen);
    EXPECT_EQ(frozen.as_string_view(), c.expected) << c.capacity << " " << c.frozen;
    EXPECT_EQ(frozen.data() == nullptr, c.expected.empty());
  }
}

// A sole owner may write its bytes and narrow itself without touching the count; a shared
// one may not write.
TEST(Bytes, SoleOwnerWritesAndNarrows) {
  Bytes b = Bytes::copy_from(std::string_view("abcdefg"));
  {
    const Bytes other = b;
    EXPECT_EQ(b.sole_owner_data(), nullptr);
  }
  std::uint8_t* data = b.sole_owner_data();
  ASSERT_EQ(data, b.data());
  data[2] = 'C';
  Bytes narrowed = std::move(b).narrow(1, 5);
  EXPECT_EQ(narrowed.as_string_view(), "bCde");
  EXPECT_EQ(narrowed.data(), data + 1);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): emptied by narrow
  EXPECT_EQ(b.sole_owner_data(), nullptr);
  EXPECT_EQ(std::move(narrowed).narrow(2, 99).as_string_view(), "de");  // clamped
  EXPECT_TRUE(Bytes::copy_from(std::string_view("xy")).narrow(2, 1).empty());
  EXPECT_EQ(Bytes().sole_owner_data(), nullptr);
}

}  // namespace
}  // namespace ruvo_common
