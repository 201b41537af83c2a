/*
 * Tests for HTTP/3 frame encoding and decoding, and for the stream-type and error-code tables.
 * decode_one loads the given chunks into a buffer chain and decodes one frame from its cursor. It
 * also reports how far the cursor advanced, so a test can see what was consumed. encoded runs the
 * other direction. The round-trip test feeds each encoding back through decode_one and requires an
 * equal frame with every byte consumed.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3 {
namespace {
using test::ascii;
using test::hexb;
using test::hexv;

// Each chunk becomes its own buffer in the chain, so a test can split one frame across several
// received buffers. The consumed count is read even when decoding fails, which lets the error
// cases check how much was skipped.
[[nodiscard]] FrameResult decode_one(std::vector<Bytes> chunks, std::size_t* consumed = nullptr) {
  buffer_chain::BufferChain chain;
  for (auto& c : chunks) chain.push(std::move(c));
  auto cursor = chain.cursor();
  auto r = Frame::decode(cursor);
  if (consumed) *consumed = cursor.consumed();
  return r;
}

// A failed encode is recorded as a non-fatal expectation, and whatever was appended so far is
// still returned.
std::vector<std::uint8_t> encoded(const Frame& f) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(f.encode(out));
  return out;
}

// 0x21 and 0x40 are reserved types: 0x40 is 0x21 + 0x1F. The second input writes 0x40 as a
// two-byte varint ("40 40") followed by a zero length.
TEST(Frame, ReservedFramesAreReturnedWithTheirPayload) {
  auto r = decode_one({hexb("21 03 61 62 63")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as<Frame::Reserved>(), (Frame::Reserved{0x21, Bytes::copy_from("abc")}));
  auto e = decode_one({hexb("40 40 00")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as<Frame::Reserved>(), (Frame::Reserved{0x40, {}}));
}

// For "07 01 00 ff", the type is 7 and the length is 1, so the one payload byte is skipped along
// with the two header bytes: 3 consumed. "52 34" is a two-byte varint, and clearing its 01 prefix
// gives 0x1234. With "07 05 00", the 2 header bytes plus 5 payload bytes mean 7 are needed.
TEST(Frame, UnknownFrameIsSkippedAndReported) {
  std::size_t consumed = 0;
  auto r = decode_one({hexb("07 01 00 ff")}, &consumed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameErrorKind::UnknownFrame);
  EXPECT_EQ(r.error().frame_type(), 7u);
  EXPECT_EQ(r.error().text(), "unknown frame of type 0x07");
  EXPECT_EQ(consumed, 3u);

  auto big = decode_one({hexb("52 34 00")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "unknown frame of type 0x1234");

  auto cut = decode_one({hexb("07 05 00")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), FrameErrorKind::Incomplete);
  EXPECT_EQ(cut.error().needed(), 7u);
  EXPECT_EQ(cut.error().text(), "not enough data in buffer");
}

// Each input stops partway through the type or length varint. A 0x40 lead byte announces a
// two-byte varint, so every case needs exactly one byte more than it has.
TEST(Frame, IncompleteHeaderNeedsOneMoreByte) {
  for (const char* bytes : {"", "00", "40", "40 41", "40 41 40"}) {
    SCOPED_TRACE(bytes);
    const auto v = hexv(bytes);
    auto r = decode_one({Bytes::from_vector(std::vector(v))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().needed(), v.size() + 1);
  }
}

// This frame carries a varint session id right after its type and has no length field. The
// trailing ff therefore stays unread, and only 3 bytes are consumed.
TEST(Frame, WebTransportStreamHasNoLengthAndLeavesTheRest) {
  EXPECT_EQ(encoded(Frame{Frame::WebTransportBidiStream{VarInt::from_checked(0)}}),
            hexv("40 41 00"));
  std::size_t consumed = 0;
  auto r = decode_one({hexb("40 41 00 ff")}, &consumed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as<Frame::WebTransportBidiStream>().session_id.value(), 0u);
  EXPECT_EQ(consumed, 3u);
}

// Covers DATA, SETTINGS, HEADERS, reserved (0x5F is 0x21 + 2 × 0x1F) and WebTransport frames.
// 1234567 needs a four-byte varint, so the multi-byte path is exercised.
TEST(Frame, EncodesAndDecodesEveryKind) {
  FieldSection request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = ".";
  request.pseudo.path = "/v2?x=1";
  request.pseudo.protocol = "webtransport";
  ASSERT_TRUE(request.headers.add("origin", "null"));
  const Frame frames[] = {
      Frame{Frame::Data{Bytes::copy_from("hello")}},
      Frame{Settings::client()},
      Frame{request},
      Frame{Frame::Reserved{0x5F, Bytes::copy_from("xy")}},
      Frame{Frame::WebTransportBidiStream{VarInt::from_checked(1234567)}},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.debug());
    auto wire = encoded(f);
    std::size_t consumed = 0;
    auto back = decode_one({Bytes::from_vector(std::vector(wire))}, &consumed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);
    EXPECT_EQ(consumed, wire.size());
  }
}

TEST(Frame, ClientSettingsFrameOnTheWire) {
  EXPECT_EQ(encoded(Frame{Settings::client()}),
            hexv("04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01"));
}

// "04 04 08 01 08 00" is a SETTINGS frame of 4 bytes that sets id 0x8 twice, so the settings error
// is wrapped with its cause. "01 02 01 00" is a HEADERS frame whose section has a nonzero insert
// count, which the QPACK decoder rejects as not supported.
TEST(Frame, PayloadErrorsAreWrapped) {
  auto s = decode_one({hexb("04 04 08 01 08 00")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), FrameErrorKind::Settings);
  EXPECT_EQ(s.error().text(), "failed parsing settings(0x8 was repeated)");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->text(), "0x8 was repeated");
  EXPECT_EQ(s.error().debug(), "Settings(Repeated)");

  auto h = decode_one({hexb("01 02 01 00")});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), FrameErrorKind::Headers);
  EXPECT_EQ(h.error().text(), "failed parsing headers(not supported)");
  EXPECT_EQ(h.error().debug(), "Headers(NotSupported)");
}

// "00 03 61 62 63" is DATA "abc" split over three buffers, with a stray trailing byte. "04 02 33
// 01" sets id 0x33 to 1. For the WebTransport frame, "80 00 01 00" is a four-byte varint whose
// value is 256, and it straddles two buffers.
TEST(Frame, FramesMayCrossReceivedBuffers) {
  auto split = decode_one({hexb("00"), hexb("03 61"), hexb("62"), hexb("63 00")});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->as<Frame::Data>().payload, Bytes::copy_from("abc"));
  auto settings = decode_one({hexb("04"), hexb("02 33"), hexb("01")});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->as<Settings>().h3_datagram, 1u);
  auto wt = decode_one({hexb("40"), hexb("41 80 00"), hexb("01 00")});
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->as<Frame::WebTransportBidiStream>().session_id.value(), 256u);
}

// 1 << 62 is one past the largest varint value. Out starts with a marker byte so the test can
// prove nothing is appended on failure.
TEST(Frame, EncodeRefusesTypesBeyondTheVarIntRange) {
  std::vector<std::uint8_t> out{0xAA};
  auto r = Frame{Frame::Reserved{1ull << 62, {}}}.encode(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "value too large for varint encoding");
  EXPECT_EQ(out, hexv("AA"));  // nothing half-written
}

// Debug strings show only pseudo-header names, field counts and payload lengths, never header
// values or payload bytes.
TEST(Frame, DebugFormsCarryNoFieldValues) {
  FieldSection h;
  h.pseudo.status = "200";
  ASSERT_TRUE(h.headers.add("authorization", "secret-token"));
  const std::string d = Frame{h}.debug();
  EXPECT_EQ(d, "Headers { pseudo: [\":status\"], fields: 1 }");
  EXPECT_EQ(Frame{Frame::Data{Bytes::copy_from("abc")}}.debug(), "Data { len: 3 }");
}

// 0x21 is 33 in decimal, which is how the error text prints it. Reserved frame types are 0x21 +
// 0x1F × N; 0x20 and 0x41 fall off that sequence.
TEST(Codes, StreamTypesAndErrorCodes) {
  EXPECT_EQ(stream_type_from(0x54), StreamType::WebTransportUni);
  EXPECT_EQ(stream_type_from(0x02), StreamType::QpackEncoder);
  auto bad = stream_type_from(0x21);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "No discriminant in enum `StreamType` matches the value `33`");
  EXPECT_EQ(number(H3ErrorCode::H3_MISSING_SETTINGS), 0x10Au);
  EXPECT_EQ(name(H3ErrorCode::H3_REQUEST_INCOMPLETE), "H3_REQUEST_INCOMPLETE");
  EXPECT_TRUE(is_reserved_frame_type(0x21));
  EXPECT_TRUE(is_reserved_frame_type(0x21 + 0x1F * 1000));
  EXPECT_FALSE(is_reserved_frame_type(0x20));
  EXPECT_FALSE(is_reserved_frame_type(0x41));
}

}  // namespace
}  // namespace ruvo_common::h3
