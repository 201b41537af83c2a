#include <gtest/gtest.h>

#include <ruvo_common/room_stream/codec.hpp>

#include "msgpack/hex.hpp"

namespace ruvo_common::room_stream {
namespace {

using buffer_chain::BufferChain;
using testing::hex;
using testing::to_hex;

Bytes bytes(const char* h) { return Bytes::from_vector(hex(h)); }

TEST(MsgPackBytesDecoderTest, CutsCompleteValuesOnly) {
  MsgPackBytesDecoder dec;
  BufferChain buf;
  EXPECT_EQ(dec.decode(buf).value(), std::nullopt);

  // {"Room": {}} with its last byte missing: nothing yet, buffer untouched.
  buf.push(bytes("81 A4 52 6F 6F 6D"));
  EXPECT_EQ(dec.decode(buf).value(), std::nullopt);
  EXPECT_EQ(buf.remaining(), 6u);
  // The rest arrives together with a second record: two items, one per call.
  buf.push(bytes("80 92 01 02"));
  auto first = dec.decode(buf);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(to_hex(**first), "81 A4 52 6F 6F 6D 80");
  auto second = dec.decode(buf);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(to_hex(**second), "92 01 02");
  EXPECT_TRUE(buf.empty());
}

TEST(MsgPackBytesDecoderTest, WaitsForPayloadsAndElements) {
  MsgPackBytesDecoder dec;
  BufferChain buf;
  buf.push(bytes("C4 05 01 02"));
  EXPECT_EQ(dec.decode(buf).value(), std::nullopt);
  buf.push(bytes("03 04 05"));
  auto v = dec.decode(buf);
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ((*v)->size(), 7u);

  BufferChain half;
  half.push(bytes("92 01"));
  EXPECT_EQ(dec.decode(half).value(), std::nullopt);
  half.push(bytes("C8 00"));  // ext16 length cut off
  EXPECT_EQ(dec.decode(half).value(), std::nullopt);
  EXPECT_EQ(half.remaining(), 4u);
}

TEST(MsgPackBytesDecoderTest, ValueInOneReceivedBufferIsASliceNotACopy) {
  MsgPackBytesDecoder dec;
  BufferChain buf;
  const Bytes received = bytes("91 01 C0");
  buf.push(received);
  auto v = dec.decode(buf);
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ((*v)->data(), received.data());
}

TEST(MsgPackBytesDecoderTest, MarkerC1Fails) {
  for (const char* h : {"C1", "91 C1", "82 01 02 03 C1"}) {
    MsgPackBytesDecoder dec;
    BufferChain buf;
    buf.push(bytes(h));
    auto v = dec.decode(buf);
    ASSERT_FALSE(v.has_value()) << h;
    EXPECT_EQ(v.error().kind(), DecodeErrorKind::ValueRead);
    EXPECT_EQ(v.error().text(), "failed to read MessagePack data");
  }
}

TEST(MsgPackBytesDecoderTest, ByteByByteDeliveryGivesTheSameValues) {
  const auto stream = hex("81 A4 52 6F 6F 6D 80 DE 00 02 01 02 03 04 C9 00 00 00 01 07 AA 05");
  FramedValueReader reader;
  std::vector<std::string> values;
  for (std::uint8_t b : stream) {
    reader.push(Bytes::copy_from(std::span(&b, 1)));
    while (true) {
      auto v = reader.next();
      ASSERT_TRUE(v.has_value());
      if (!*v) break;
      values.push_back(to_hex(**v));
    }
  }
  EXPECT_EQ(values, (std::vector<std::string>{"81 A4 52 6F 6F 6D 80", "DE 00 02 01 02 03 04",
                                              "C9 00 00 00 01 07 AA", "05"}));
  EXPECT_EQ(reader.finish().value(), std::nullopt);
}

// Given its progress, a scan goes on where the last one stopped: at the marker it could not
// read whole, here the third element of an array of three.
TEST(MsgPackBytesDecoderTest, ScanGoesOnFromItsProgress) {
  MsgPackBytesDecoder dec;
  BufferChain buf;
  msgpack::ScanProgress progress;
  buf.push(bytes("DD 00 00 00 03 01 02"));
  EXPECT_EQ(dec.decode(buf, progress).value(), std::nullopt);
  EXPECT_EQ(progress.pos, 7u);
  EXPECT_EQ(progress.count, 1u);
  buf.push(bytes("CD 01"));
  EXPECT_EQ(dec.decode(buf, progress).value(), std::nullopt);
  EXPECT_EQ(progress.pos, 10u);  // past the uint16, whose last byte has not arrived
  EXPECT_EQ(progress.count, 0u);
  buf.push(bytes("02 07"));
  auto got = dec.decode(buf, progress);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(to_hex(**got), "DD 00 00 00 03 01 02 CD 01 02");
  EXPECT_EQ(progress.pos, 0u);  // a new value starts over
  EXPECT_EQ(progress.count, 1u);
  EXPECT_EQ(to_hex(**dec.decode(buf, progress)), "07");
}

TEST(FramedValueReaderTest, EndOfStreamRules) {
  FramedValueReader partial;
  partial.push(bytes("82 01"));
  auto end = partial.finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), DecodeErrorKind::Io);
  EXPECT_EQ(end.error().text(), "bytes remaining on stream");
  // Sticky: nothing more comes out after a failure.
  partial.push(bytes("03 04 05"));
  EXPECT_FALSE(partial.next().has_value());

  FramedValueReader last;
  last.push(bytes("07"));
  EXPECT_EQ(to_hex(**last.finish()), "07");
  EXPECT_EQ(last.finish().value(), std::nullopt);

  FramedValueReader broken;
  broken.fail(io_error(IoErrorKind::Other, "stream reset"));
  broken.push(bytes("07"));
  EXPECT_EQ(broken.next().error().text(), "stream reset");
}

// A reader holds at most its bound of one value: a value of exactly that size comes out, a
// larger one fails once the bound is buffered, whatever its header announced.
TEST(FramedValueReaderTest, HoldsAtMostItsBoundOfOneValue) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
    bool passes;
  };
  auto bin32 = [](std::size_t payload) {
    std::vector<std::uint8_t> v{
        0xC6, static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
        static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
    v.resize(v.size() + payload, 0xAB);
    return v;
  };
  auto fixints = [](std::size_t count) {  // an array of `count` zeros
    std::vector<std::uint8_t> v{
        0xDD, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    v.resize(v.size() + count, 0x00);
    return v;
  };
  constexpr std::size_t kBound = 1000;
  const Case cases[] = {
      {"binary of exactly the bound", bin32(kBound - 5), true},
      {"binary one byte over", bin32(kBound - 4), false},
      {"binary announcing far more", bin32(100 * kBound), false},
      {"array of exactly the bound", fixints(kBound - 5), true},
      {"array one element over", fixints(kBound - 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramedValueReader reader(kBound);
    EXPECT_EQ(reader.max_value_bytes(), kBound);
    std::expected<std::optional<Bytes>, DecodeError> got = std::optional<Bytes>{};
    std::size_t pushed = 0;
    // Delivered in pieces of 100 bytes, as long as the reader asks for more.
    while (got && !*got && pushed < c.value.size()) {
      const std::size_t n =
          std::min<std::size_t>({100, c.value.size() - pushed, reader.room_left()});
      ASSERT_GT(n, 0u);
      reader.push(Bytes::copy_from(std::span(c.value).subspan(pushed, n)));
      pushed += n;
      got = reader.next();
    }
    if (c.passes) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->size(), c.value.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), DecodeErrorKind::Io);
      EXPECT_EQ(got.error().text(), "value larger than 1000 bytes");
      EXPECT_EQ(pushed, kBound);
      EXPECT_EQ(reader.room_left(), 0u);
    }
  }
  EXPECT_EQ(FramedValueReader().max_value_bytes(), std::size_t{1024 * 1024});
}

// A reader told to pass over values larger than its bound gives each one out once with its
// head, lets the rest of it stream past without holding it, and reads on at the next value.
TEST(FramedValueReaderTest, PassesOverValuesLargerThanItsBound) {
  constexpr std::size_t kBound = 1000;
  auto be32 = [](std::uint8_t marker, std::size_t n) {
    return std::vector<std::uint8_t>{
        marker, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto bin32 = [&](std::size_t n) {
    return cat({be32(0xC6, n), std::vector<std::uint8_t>(n, 0xAB)});
  };
  auto zeros = [&](std::size_t n) { return cat({be32(0xDD, n), std::vector<std::uint8_t>(n, 0)}); };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
    std::size_t head;  // bytes of it given out as the head
  };
  const Case cases[] = {
      {"binary announcing far more", bin32(100 * kBound), 1000},
      {"binary one byte over", bin32(kBound - 4), 1000},
      {"array of fixints", zeros(5 * kBound), 1000},
      // {"k": [bin8 of 200] x 10}: elements of a map's value, counted across both.
      {"map of nested binaries",
       cat({hex("81 A1 6B 9A"),
            [] {
              std::vector<std::uint8_t> v;
              for (int i = 0; i < 10; ++i) {
                v.push_back(0xC4);
                v.push_back(200);
                v.insert(v.end(), 200, 0x11);
              }
              return v;
            }()}),
       1000},
      // The second element's length field crosses the bound: the head ends before its
      // marker, which stays to be read whole once more bytes came.
      {"array whose element header crosses the bound",
       cat({be32(0xDD, 2), bin32(kBound - 12), bin32(3 * kBound)}), 998},
  };
  const std::vector<std::uint8_t> next = hex("92 01 02");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
      FramedValueReader reader(kBound);
      reader.skip_oversized_values();
      const auto stream = cat({c.value, next, c.value, next});
      std::vector<std::size_t> heads;
      std::vector<std::string> values;
      std::size_t most_held = 0;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min({piece, stream.size() - at, reader.room_left()});
        ASSERT_GT(n, 0u);
        reader.push(Bytes::copy_from(std::span(stream).subspan(at, n)));
        at += n;
        for (;;) {
          auto item = reader.next_item();
          ASSERT_TRUE(item) << item.error().text();
          most_held = std::max(most_held, reader.buffer().remaining());
          if (!*item) break;
          if (auto* head = std::get_if<OversizedValue>(&**item)) {
            ASSERT_LE(head->head.size(), kBound);
            EXPECT_TRUE(std::equal(head->head.begin(), head->head.end(), c.value.begin()));
            heads.push_back(head->head.size());
          } else {
            values.push_back(to_hex(std::get<Bytes>(**item)));
          }
        }
      }
      EXPECT_EQ(heads, (std::vector<std::size_t>{c.head, c.head}));
      EXPECT_EQ(values, (std::vector<std::string>{"92 01 02", "92 01 02"}));
      EXPECT_EQ(reader.oversized_values(), 2u);
      EXPECT_LE(most_held, kBound);
      EXPECT_EQ(reader.finish().value(), std::nullopt);
    }
  }
}

// What a reader cannot frame still fails while it passes over a value, and so does a stream
// that ends inside one; next() leaves the values passed over out.
TEST(FramedValueReaderTest, PassingOverStillFailsOnWhatCannotBeFramed) {
  constexpr std::size_t kBound = 100;
  std::vector<std::uint8_t> array{0xDC, 0x01, 0x00};  // 256 elements
  array.resize(3 + 150, 0x01);
  array.push_back(0xC1);

  FramedValueReader broken(kBound);
  broken.skip_oversized_values();
  broken.push(Bytes::copy_from(std::span(array).first(kBound)));
  ASSERT_TRUE(std::holds_alternative<OversizedValue>(**broken.next_item()));
  broken.push(Bytes::copy_from(std::span(array).subspan(kBound)));
  auto failed = broken.next_item();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DecodeErrorKind::ValueRead);
  EXPECT_EQ(failed.error().text(), "failed to read MessagePack data");
  EXPECT_TRUE(broken.failed());

  FramedValueReader cut(kBound);
  cut.skip_oversized_values();
  cut.push(Bytes::copy_from(std::span(array).first(kBound + 20)));
  EXPECT_EQ(cut.next().value(), std::nullopt);  // passed over, not given out
  EXPECT_EQ(cut.oversized_values(), 1u);
  EXPECT_TRUE(cut.buffer().empty());
  auto ended = cut.finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "bytes remaining on stream");
}

struct Ping {
  std::uint32_t id;
  void write_msgpack(msgpack::Writer& w) const {
    w.map_header(1).str("Ping").map_header(1).str("id").uint(id);
  }
};

TEST(MsgPackEncoderTest, AppendsOneValuePerRecord) {
  std::vector<std::uint8_t> buf;
  MsgPackEncoder enc;
  ASSERT_TRUE(enc.encode(Ping{7}, buf).has_value());
  ASSERT_TRUE(enc.encode(msgpack::Value::uinteger(300), buf).has_value());
  EXPECT_EQ(to_hex(buf), "81 A4 50 69 6E 67 81 A2 69 64 07 CD 01 2C");
  EXPECT_EQ(write_zero_error().text(), "failed to write frame to transport");
  EXPECT_EQ(write_zero_error().kind(), EncodeErrorKind::Io);
}

}  // namespace
}  // namespace ruvo_common::room_stream
