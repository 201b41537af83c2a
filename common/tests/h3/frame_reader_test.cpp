/*
 * Tests FrameReader, which pulls HTTP/3 frames off a chunked receive stream, together with
 * FrameParser and read_var_int beneath it. ScriptedStream hands out preset chunks cut to the size
 * asked for and counts what it gave; FailingStream wraps it in the std::expected form and fails
 * where the script ends. The tests check that no byte past a returned frame is taken, that a
 * failed read acts as the end, that cut frames report the bytes needed, that unknown payloads are
 * skipped unbuffered and oversized frames refused early.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/log.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3 {
namespace {
using test::concat;
using test::hexb;
using test::hexv;

// A receive stream that delivers scripted chunks (split to what is asked for) and then ends.
// It counts what was taken off it, so tests can see that nothing of a later frame was read.
class ScriptedStream {
 public:
  explicit ScriptedStream(std::vector<Bytes> deliveries)
      : pending_(deliveries.begin(), deliveries.end()) {}

  // Each call hands out at most max bytes from the front chunk and never joins two chunks, so a
  // reader that asks for too much shows up as taken() running past a frame.
  asio::awaitable<std::optional<Bytes>> read_chunk(std::size_t max) {
    ++reads_;
    // The reader must never ask for zero bytes; throwing makes any such call fail the test.
    if (max == 0) throw std::logic_error("asked for 0 bytes");
    if (pending_.empty()) co_return std::nullopt;
    Bytes& front = pending_.front();
    Bytes out = front.slice(0, max);
    front = front.slice_from(max);
    if (front.empty()) pending_.pop_front();
    taken_ += out.size();
    co_return out;
  }

  std::size_t taken() const { return taken_; }
  std::size_t reads() const { return reads_; }

 private:
  std::deque<Bytes> pending_;
  std::size_t taken_ = 0;
  std::size_t reads_ = 0;
};

// The QUIC receive stream's form: reads are std::expected, and this one fails once its script
// is used up instead of ending cleanly.
class FailingStream {
 public:
  struct Error {
    int code;
  };
  explicit FailingStream(std::vector<Bytes> deliveries) : inner_(std::move(deliveries)) {}
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(
      std::size_t max) {
    auto chunk = co_await inner_.read_chunk(max);
    if (!chunk) co_return std::unexpected(Error{7});
    co_return chunk;
  }

 private:
  ScriptedStream inner_;
};

// Runs one coroutine to completion on its own io_context and returns its value; get() rethrows any
// exception the coroutine raised.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// Splits `wire` into deliveries of `size` bytes.
std::vector<Bytes> pieces(const std::vector<std::uint8_t>& wire, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < wire.size(); i += size) {
    out.push_back(Bytes::copy_from(std::span(wire).subspan(i, std::min(size, wire.size() - i))));
  }
  return out;
}

TEST(FrameReader, ReturnsBackToBackFramesWithoutReadingAhead) {
  const auto a = hexv("00 02 68 69");  // DATA "hi"
  const auto b = hexv("21 01 7a");     // reserved
  const auto c = hexv("04 02 33 01");  // SETTINGS h3_datagram=1
  const auto wire = concat(concat(a, b), c);
  // Chunk sizes from one byte to more than the whole wire: after each frame, taken() must equal
  // exactly the bytes of the frames read so far, wherever the cuts fall.
  for (std::size_t size : {1u, 2u, 3u, 5u, 64u}) {
    SCOPED_TRACE(size);
    FrameReader reader(ScriptedStream(pieces(wire, size)));
    auto r1 = run(reader.read());
    ASSERT_TRUE(r1 && *r1);
    EXPECT_EQ((*r1)->as<Frame::Data>().payload, Bytes::copy_from("hi"));
    EXPECT_EQ(reader.stream().taken(), a.size());
    auto r2 = run(reader.read());
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ((*r2)->as<Frame::Reserved>().type, 0x21u);
    EXPECT_EQ(reader.stream().taken(), a.size() + b.size());
    auto r3 = run(reader.read());
    ASSERT_TRUE(r3 && *r3);
    EXPECT_EQ((*r3)->as<Settings>().h3_datagram, 1u);
    EXPECT_EQ(reader.stream().taken(), wire.size());
    EXPECT_FALSE(run(reader.read()));
  }
}

TEST(FrameReader, StreamEndingInsideAFrameIsIncompleteEveryTime) {
  log::CaptureSink logs;
  // Type 0, length 5, then only 2 payload bytes: the frame needs 2 header bytes plus 5, so
  // needed() is 7, and a second read after the end reports the same.
  FrameReader reader(ScriptedStream({hexb("00 05"), Bytes::copy_from("he")}));
  for (int call = 0; call < 2; ++call) {
    auto r = run(reader.read());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), FrameErrorKind::Incomplete);
    EXPECT_EQ(r->error().needed(), 7u);
  }
  EXPECT_EQ(
      logs.count("ruvo_common::h3::frame", "unexpected end of stream, while reading h3 frame"), 2u);
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.level, log::Level::Debug);
}

TEST(FrameReader, AFailedReadCountsAsTheEndOfTheStream) {
  FrameReader whole(FailingStream({hexb("00 01 61")}));
  auto frame = run(whole.read());
  ASSERT_TRUE(frame && *frame);
  EXPECT_FALSE(run(whole.read()));

  FrameReader cut(FailingStream({hexb("00 05 68 65")}));
  auto r = run(cut.read());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().needed(), 7u);

  // 40 opens a two-byte integer; the failed read after it leaves read_var_int with nothing.
  FailingStream s({hexb("40")});
  EXPECT_FALSE(run(read_var_int(s)));
}

TEST(FrameReader, StreamEndingAtOnceGivesNothingAndLogsNothing) {
  log::CaptureSink logs;
  FrameReader reader(ScriptedStream({}));
  EXPECT_FALSE(run(reader.read()));
  EXPECT_TRUE(logs.records().empty());

  FrameReader half(ScriptedStream({hexb("40")}));  // one byte of a two-byte type
  auto r = run(half.read());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().needed(), 2u);
}

TEST(FrameReader, HandsTheStreamOverRightAfterAWebTransportSignal) {
  // Type 0x41 in two bytes, then session id 7; the last two bytes are not frame data and must
  // still be in the stream returned by into_stream().
  FrameReader reader(ScriptedStream({hexb("40 41 07 ff ee")}));
  auto r = run(reader.read());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->as<Frame::WebTransportBidiStream>().session_id.value(), 7u);
  ScriptedStream rest = std::move(reader).into_stream();
  auto next = run(rest.read_chunk(100));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, hexv("ff ee"));
}

TEST(FrameReader, DataPayloadReceivedInOnePieceIsNotCopied) {
  const Bytes payload = Bytes::copy_from("payload");
  FrameReader reader(ScriptedStream({hexb("00 07"), payload}));
  auto r = run(reader.read());
  ASSERT_TRUE(r && *r);
  // The header and payload come in separate chunks, so the payload arrives whole and its storage
  // is expected to be handed on as it is.
  EXPECT_EQ((*r)->as<Frame::Data>().payload.data(), payload.data());
}

TEST(FrameReader, UnknownFrameThenTheNextFrame) {
  // Type 7 with a one-byte payload is reported as unknown and skipped; the DATA frame after it,
  // length 1 holding "a", comes from the next call.
  FrameReader reader(ScriptedStream({hexb("07 01 00 00 01 61")}));
  auto r = run(reader.read());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), "unknown frame of type 0x07");
  auto next = run(reader.read());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->as<Frame::Data>().payload, Bytes::copy_from("a"));
}

TEST(FrameParser, SkipsHugeReservedAndUnknownPayloadsWithoutBufferingThem) {
  for (std::uint64_t type : {0x21ull, 0x07ull, 0x1234ull}) {
    SCOPED_TRACE(type);
    FrameParser parser;
    std::vector<std::uint8_t> header;
    VarInt::from_checked(type).encode(header);
    // A 5 MiB payload fed in 64 KiB blocks: wanted() must cover each block and buffered() stay at
    // zero, so none of the payload is kept.
    const std::size_t payload = 5 * 1024 * 1024;
    VarInt::from_checked(payload).encode(header);
    for (const Bytes& piece : pieces(header, 1)) {
      ASSERT_FALSE(parser.push(piece));
    }
    const Bytes block = Bytes::from_vector(std::vector<std::uint8_t>(64 * 1024, 0x55));
    std::optional<FrameResult> done;
    for (std::size_t sent = 0; sent < payload; sent += block.size()) {
      ASSERT_GE(parser.wanted(), block.size());
      done = parser.push(block);
      EXPECT_EQ(parser.buffered(), 0u);
    }
    ASSERT_TRUE(done);
    // 0x21 is in the reserved series and yields a Reserved frame; the other types yield an error
    // naming the type.
    if (type == 0x21) {
      ASSERT_TRUE(*done);
      EXPECT_EQ((*done)->as<Frame::Reserved>().type, 0x21u);
    } else {
      ASSERT_FALSE(*done);
      EXPECT_EQ(done->error().frame_type(), type);
    }
    // And the parser is at the next frame.
    EXPECT_FALSE(parser.push(hexb("00 01")));
    auto next = parser.push(hexb("61"));
    ASSERT_TRUE(next && *next);
  }
}

TEST(FrameParser, RefusesOversizedFramesBeforeBufferingThem) {
  // Each type is tried at its limit and one past it; a length at the limit leaves the parser
  // waiting for exactly that many payload bytes, while one past it fails as soon as the header is
  // complete and stays failed through finish().
  const FrameLimits limits{.headers = 100, .settings = 10, .data = 1000};
  struct Case {
    std::uint64_t type;
    std::uint64_t length;
    bool refused;
  };
  const Case cases[] = {
      {0x01, 100, false}, {0x01, 101, true}, {0x01, (1ull << 62) - 1, true},
      {0x04, 10, false},  {0x04, 11, true},  {0x00, 1000, false},
      {0x00, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 1000000 + c.length);
    FrameParser parser(limits);
    std::vector<std::uint8_t> header;
    VarInt::from_checked(c.type).encode(header);
    VarInt::from_checked(c.length).encode(header);
    std::optional<FrameResult> r;
    for (const Bytes& piece : pieces(header, 1)) r = parser.push(piece);
    if (!c.refused) {
      EXPECT_FALSE(r);
      EXPECT_EQ(parser.wanted(), c.length);
      continue;
    }
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), FrameErrorKind::TooLarge);
    EXPECT_EQ(r->error().frame_type(), c.type);
    EXPECT_EQ(parser.wanted(), 0u);
    auto again = parser.finish();
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error().kind(), FrameErrorKind::TooLarge);
  }
  FrameParser parser;
  auto r = parser.push(hexb("01 c0"));
  EXPECT_FALSE(r);
  // c0 opens an eight-byte length, so this one is 2^32; with no limits given, HEADERS is capped at
  // 65536 bytes.
  r = parser.push(hexb("00 00 00 01 00 00 00"));  // HEADERS of 4 GiB
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), "frame of type 0x01 is larger than 65536 bytes");
}

TEST(FrameParser, NeverWantsMoreThanTheFrameLacks) {
  // Frames with type and length of every VarInt size, fed one wanted() at a time.
  std::vector<std::uint8_t> wire;
  // Types of one, two and four bytes, each with length 70, which takes two bytes: the frames end
  // at 1+2+70 = 73, then 73+2+2+70 = 147, then 147+4+2+70 = 223.
  for (std::uint64_t type : {0x00ull, 0x21ull + 0x1F * 3, 0x21ull + 0x1F * 600000}) {
    VarInt::from_checked(type).encode(wire);
    VarInt::from_checked(70).encode(wire);
    wire.insert(wire.end(), 70, 0x41);
  }
  FrameParser parser(FrameLimits{.data = 100});
  std::size_t at = 0;
  std::vector<std::size_t> ends;
  while (at < wire.size()) {
    // Feeding exactly wanted() bytes each time must never cross into the next frame, and the bound
    // against the wire's end checks this for the last frame too.
    const std::size_t n = parser.wanted();
    ASSERT_GT(n, 0u);
    ASSERT_LE(at + n, wire.size());
    auto r = parser.push(Bytes::copy_from(std::span(wire).subspan(at, n)));
    at += n;
    if (r) {
      ASSERT_TRUE(*r) << r->error().text();
      ends.push_back(at);
    }
  }
  EXPECT_EQ(ends, (std::vector<std::size_t>{73, 147, 223}));
}

TEST(ReadVarInt, TakesExactlyTheIntegersBytes) {
  // C0 opens an eight-byte integer spread over two chunks; reading must stop after its eighth
  // byte, leaving 99 unread.
  ScriptedStream s({hexb("C0 00 00"), hexb("00 C6 71 70 6A 99")});
  auto v = run(read_var_int(s));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0xC671706Aull);
  EXPECT_EQ(s.taken(), 8u);

  // 80 opens a four-byte integer but only two bytes come, and an empty stream gives nothing
  // either.
  ScriptedStream cut({hexb("80 FF")});
  EXPECT_FALSE(run(read_var_int(cut)));
  ScriptedStream empty({});
  EXPECT_FALSE(run(read_var_int(empty)));
}

}  // namespace
}  // namespace ruvo_common::h3
