/*
 * Tests the socket stream codec, where a stream is a series of integer lengths, each followed by
 * that many raw bytes. SocketStreamDecoder reads from a BufferChain, yields a Length item and then
 * Data items as bytes arrive (one payload may come in several pieces), and yields nothing while an
 * integer is incomplete, leaving those bytes unconsumed. Negative lengths fail with OutOfRange and
 * non-integers with TypeMismatch. SocketStreamEncoder writes each length in its smallest form and
 * data bytes raw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ruvo_common/socket_stream/codec.hpp>
#include <span>

#include "msgpack/hex.hpp"

namespace ruvo_common::socket_stream {
namespace {

using buffer_chain::BufferChain;
using testing::hex;
using testing::to_hex;

// Collects decoded items until the decoder needs more input or fails; a failure also records a
// test error.
std::vector<SocketStream> drain(SocketStreamDecoder& dec, BufferChain& buf) {
  std::vector<SocketStream> out;
  while (true) {
    auto item = dec.decode(buf);
    EXPECT_TRUE(item.has_value()) << item.error().text();
    // An error or an empty result (more bytes needed) ends the loop.
    if (!item || !*item) return out;
    out.push_back(**item);
  }
}

TEST(SocketStreamTest, DecodesLengthsAndChunks) {
  std::vector<std::uint8_t> big(256);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  BufferChain buf;
  // "05" is length 5 followed by five bytes, then "CD 01 00" is length 256; the 256 payload bytes
  // come in pushes of 100 and 156.
  buf.push(Bytes::from_vector(hex("05 0A 0B 0C 0D 0E CD 01 00")));
  buf.push(Bytes::copy_from(std::span(big).first(100)));
  buf.push(Bytes::copy_from(std::span(big).subspan(100)));
  SocketStreamDecoder dec;
  auto items = drain(dec, buf);
  // The 256 bytes may come out as several Data items, so only a minimum count is fixed and the
  // pieces are joined below.
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0], SocketStream::make_length(5));
  EXPECT_EQ(items[1].kind, SocketStream::Kind::Data);
  EXPECT_EQ(to_hex(items[1].data), "0A 0B 0C 0D 0E");
  EXPECT_EQ(items[2], SocketStream::make_length(256));
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 3; i < items.size(); ++i) {
    ASSERT_EQ(items[i].kind, SocketStream::Kind::Data);
    joined.insert(joined.end(), items[i].data.begin(), items[i].data.end());
  }
  EXPECT_EQ(joined, big);
  // The decoder expects no further payload once all 256 bytes have been read.
  EXPECT_EQ(dec.pending(), 0u);
}

TEST(SocketStreamTest, LengthArrivingInPiecesAndZeroLengths) {
  SocketStreamDecoder dec;
  BufferChain buf;
  buf.push(Bytes::from_vector(hex("CE 00 00")));
  // "CE 00 00" starts a length but lacks its last bytes, so nothing is produced.
  EXPECT_EQ(dec.decode(buf).value(), std::nullopt);
  EXPECT_EQ(buf.remaining(), 3u);  // not consumed until complete
  // "00 02" completes the length as 2, "AA 00" is its payload, and "D0 05" is a length of 5 in a
  // signed form.
  buf.push(Bytes::from_vector(hex("00 02 AA 00 D0 05")));
  auto items = drain(dec, buf);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], SocketStream::make_length(2));
  EXPECT_EQ(to_hex(items[1].data), "AA 00");
  EXPECT_EQ(items[2], SocketStream::make_length(5));  // a non-negative signed form
  // 0 gives a Length and no Data.
  SocketStreamDecoder zero;
  BufferChain z;
  // A zero length is followed directly by the next length, so "00 01 7F" gives Length 0, Length 1,
  // then Data 7F.
  z.push(Bytes::from_vector(hex("00 01 7F")));
  auto zs = drain(zero, z);
  ASSERT_EQ(zs.size(), 3u);
  EXPECT_EQ(zs[0], SocketStream::make_length(0));
  EXPECT_EQ(zs[1], SocketStream::make_length(1));
  EXPECT_EQ(to_hex(zs[2].data), "7F");
}

// Every integer form as a length: its value when whole, nothing (and nothing consumed) while
// its last byte is missing, and the negative values of the signed forms refused.
TEST(SocketStreamTest, EveryIntegerFormAsLength) {
  struct Case {
    const char* bytes;
    std::optional<std::uint64_t> length;  // nothing: OutOfRange
  } cases[] = {
      {"7F", 127},
      {"CC FF", 255},
      {"CD 01 00", 256},
      {"CE 00 01 00 00", 65536},
      {"CF 00 00 00 01 00 00 00 00", std::uint64_t{1} << 32},
      {"CF FF FF FF FF FF FF FF FF", UINT64_MAX},
      {"D0 7F", 127},
      {"D1 7F FF", 32767},
      {"D2 7F FF FF FF", 0x7FFFFFFF},
      {"D3 7F FF FF FF FF FF FF FF", INT64_MAX},
      {"D1 FF FF", std::nullopt},
      {"D2 80 00 00 00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    SocketStreamDecoder dec;
    BufferChain buf;
    // Every byte but the last is pushed first; e.g. "CD 01" yields nothing and stays whole, then
    // "00" completes 256. One-byte forms skip this step.
    if (bytes.size() > 1) {
      buf.push(Bytes::copy_from(std::span(bytes).first(bytes.size() - 1)));
      EXPECT_EQ(dec.decode(buf).value(), std::nullopt);
      EXPECT_EQ(buf.remaining(), bytes.size() - 1);
    }
    buf.push(Bytes::copy_from(std::span(bytes).last(1)));
    auto r = dec.decode(buf);
    if (c.length) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, SocketStream::make_length(*c.length));
      EXPECT_EQ(buf.remaining(), 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), SocketStreamErrorKind::OutOfRange);
    }
  }
}

// Each case is a single complete item: negative integers fail with OutOfRange, and the remaining
// values, which are not integers, fail with TypeMismatch.
TEST(SocketStreamTest, MalformedLengths) {
  struct Case {
    const char* bytes;
    SocketStreamErrorKind kind;
  } cases[] = {
      {"D0 FB", SocketStreamErrorKind::OutOfRange},
      {"FF", SocketStreamErrorKind::OutOfRange},
      {"D3 80 00 00 00 00 00 00 00", SocketStreamErrorKind::OutOfRange},
      {"A1 41", SocketStreamErrorKind::TypeMismatch},
      {"C0", SocketStreamErrorKind::TypeMismatch},
      {"C1", SocketStreamErrorKind::TypeMismatch},
      {"CB 00", SocketStreamErrorKind::TypeMismatch},
  };
  for (const auto& c : cases) {
    SocketStreamDecoder dec;
    BufferChain buf;
    buf.push(Bytes::from_vector(hex(c.bytes)));
    auto r = dec.decode(buf);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().kind(), c.kind) << c.bytes;
  }
  SocketStreamDecoder dec;
  BufferChain buf;
  buf.push(Bytes::from_vector(hex("FF")));
  EXPECT_EQ(dec.decode(buf).error().text(), "out of range integral type conversion attempted");
  // A fresh chain, so the next decode sees only the new bytes and not the ones left from the
  // failed read.
  buf = BufferChain();
  buf.push(Bytes::from_vector(hex("A1 41")));
  EXPECT_EQ(dec.decode(buf).error().text(), "the type decoded isn't match with the expected one");
}

TEST(SocketStreamTest, EncoderWritesSmallestLengthsAndRawData) {
  SocketStreamEncoder enc;
  std::vector<std::uint8_t> out;
  // 127 fits one byte as 7F, 128 needs CC 80, and 70000 needs the four-byte CE 00 01 11 70.
  for (std::uint64_t n : {127u, 128u, 70000u}) enc.encode(SocketStream::make_length(n), out);
  // Data is written as its bare bytes, with no length of its own.
  enc.encode(SocketStream::make_data(Bytes::from_vector(hex("68 69"))), out);
  EXPECT_EQ(to_hex(out), "7F CC 80 CE 00 01 11 70 68 69");

  // Round trip through the decoder.
  BufferChain buf;
  buf.push(Bytes::from_vector(std::move(out)));
  SocketStreamDecoder dec;
  auto items = drain(dec, buf);
  // Only the first decoded item of the round trip is checked.
  EXPECT_EQ(items.front(), SocketStream::make_length(127));
}

}  // namespace
}  // namespace ruvo_common::socket_stream
