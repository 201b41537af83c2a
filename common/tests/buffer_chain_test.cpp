/*
 * Exercises a chain of shared byte buffers and a read cursor over it. The cursor reads across
 * buffer boundaries without altering the chain, and the chain shrinks only when advance, split_to
 * or clear is called, typically with the count the cursor consumed. Reads past the end throw
 * Fault.
 */
#include <gtest/gtest.h>

#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/fault.hpp>

namespace ruvo_common::buffer_chain {
namespace {

// Yields "abc" then "defgh", 8 bytes in two buffers, because the empty buffer pushed between them
// is not kept.
BufferChain three_and_five() {
  BufferChain chain;
  chain.push(Bytes::copy_from("abc"));
  chain.push(Bytes{});  // empty buffers are dropped
  chain.push(Bytes::copy_from("defgh"));
  return chain;
}

TEST(BufferChainTest, CursorReadsAcrossBuffersWithoutChangingTheChain) {
  BufferChain chain = three_and_five();
  EXPECT_EQ(chain.remaining(), 8u);
  Cursor c = chain.cursor();
  std::uint8_t six[6];
  // Six bytes take all of "abc" and "def", leaving the cursor in buffer 1 at offset 3 with "gh" as
  // its chunk.
  c.copy_to_slice(six);
  EXPECT_EQ(std::string(six, six + 6), "abcdef");
  EXPECT_EQ(c.consumed(), 6u);
  EXPECT_EQ(c.index(), 1u);
  EXPECT_EQ(c.offset(), 3u);
  EXPECT_EQ(c.remaining(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.chunk().data()), c.chunk().size()), "gh");
  EXPECT_EQ(chain.remaining(), 8u);

  chain.advance(c.consumed());
  EXPECT_EQ(chain.remaining(), 2u);
  ASSERT_EQ(chain.buffers().size(), 1u);
  EXPECT_EQ(chain.buffers().front().as_string_view(), "gh");
}

TEST(BufferChainTest, ReadsAtBufferEdges) {
  BufferChain chain = three_and_five();
  Cursor c = chain.cursor();
  // Stopping at the end of a buffer puts the cursor at the start of the next one, index 1 offset
  // 0, rather than index 0 offset 3.
  c.advance(3);  // exactly to the end of the first buffer
  EXPECT_EQ(c.index(), 1u);
  EXPECT_EQ(c.offset(), 0u);
  EXPECT_EQ(c.get_u8(), 'd');
  EXPECT_EQ(c.copy_to_bytes(4).as_string_view(), "efgh");
  EXPECT_TRUE(c.chunk().empty());

  chain.advance(3);  // releases exactly the first buffer
  EXPECT_EQ(chain.buffers().size(), 1u);
  chain.advance(0);
  EXPECT_EQ(chain.remaining(), 5u);
}

TEST(BufferChainTest, SplitToSlicesOrCopies) {
  BufferChain chain = three_and_five();
  const Bytes front = chain.split_to(2);
  EXPECT_EQ(front.as_string_view(), "ab");
  // These three bytes span both buffers, so the result cannot be a view into a single buffer.
  const Bytes across = chain.split_to(3);
  EXPECT_EQ(across.as_string_view(), "cde");
  EXPECT_EQ(chain.remaining(), 3u);
  EXPECT_EQ(chain.split_to(3).as_string_view(), "fgh");
  EXPECT_TRUE(chain.empty());
}

TEST(BufferChainTest, ClearEmptiesTheChainForReuse) {
  BufferChain chain = three_and_five();
  chain.clear();
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(chain.buffers().empty());
  chain.push(Bytes::copy_from("xy"));
  EXPECT_EQ(chain.remaining(), 2u);
  EXPECT_EQ(chain.split_to(2).as_string_view(), "xy");
}

TEST(BufferChainTest, ReadingPastTheEndIsAFault) {
  BufferChain chain = three_and_five();
  Cursor c = chain.cursor();
  c.advance(8);
  try {
    c.get_u8();
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "not enough bytes to read: requested 1, unread 0");
  }
  EXPECT_THROW(c.advance(1), Fault);
  std::uint8_t nine[9];
  EXPECT_THROW(chain.cursor().copy_to_slice(nine), Fault);
  try {
    // A failed advance leaves all 8 bytes in the chain, as the last check confirms.
    chain.advance(9);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unexpected end of data");
  }
  EXPECT_EQ(chain.remaining(), 8u);
}

}  // namespace
}  // namespace ruvo_common::buffer_chain
