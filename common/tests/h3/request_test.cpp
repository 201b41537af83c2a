/*
 * Tests the HTTP/3 request layer: the extended CONNECT written as one HEADERS frame, reading the
 * server's reply into a session id or a typed error, query parameters parsed from a :path, and
 * form-urlencoded decoding. The CONNECT test takes the frame apart in the order a decoder reads
 * it: the frame type and VarInt length, the two prefix bytes through the QPACK Reader, then each
 * field line through HeadersDecoder.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/request.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3::request {
namespace {
using test::hexv;

TEST(ConnectRequest, IsOneHeadersFrameWithExactlyTheSixFieldsInOrder) {
  const std::string path =
      "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=00000000-0000-4000-8000-0000-"
      "00000000";
  auto wire = encode_connect_request(path);
  ASSERT_TRUE(wire);
  // HEADERS type, then its length, then the section.
  ASSERT_GE(wire->size(), 3u);
  EXPECT_EQ((*wire)[0], 0x01);
  auto len = VarInt::decode(std::span(*wire).subspan(1));
  ASSERT_TRUE(len);
  // The type byte, the varint length and the payload must cover the buffer exactly, so a trailing
  // frame or a missing byte would fail here.
  ASSERT_EQ(1 + len->size + len->value, wire->size());
  std::span<const std::uint8_t> section = std::span(*wire).subspan(1 + len->size);

  // The field lines one by one: their order and the absence of anything else.
  qpack::Reader reader(section);
  ASSERT_EQ(reader.take(), 0x00);  // Required Insert Count
  ASSERT_EQ(reader.take(), 0x00);  // Delta Base
  qpack::HeadersDecoder lines(reader);
  std::vector<std::pair<std::string, std::string>> got;
  // next() yields an empty optional at the end of the section and an error for a malformed line;
  // every line must decode.
  while (auto line = lines.next()) {
    ASSERT_TRUE(*line);
    got.push_back(**line);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "CONNECT"}, {":scheme", "https"},          {":authority", "."},
      {":path", path},        {":protocol", "webtransport"}, {"origin", "null"}};
  EXPECT_EQ(got, want);

  // The leading lines use the static table: :method CONNECT (15) and :scheme https (23)
  // indexed, :authority (0) with a literal ".".
  EXPECT_EQ(std::vector<std::uint8_t>(section.begin(), section.begin() + 6),
            hexv("00 00 CF D7 50 01"));
  // 50 01 is a name reference to static index 0 with a one-byte value, and 0x2E is that value,
  // '.'.
  EXPECT_EQ(section[6], 0x2E);
}

// Builds a HEADERS frame with an optional :status and one fixed extra header, so callers vary only
// the status; the result of add is ignored.
Frame headers_with_status(std::optional<std::string> status) {
  FieldSection s;
  s.pseudo.status = std::move(status);
  (void)s.headers.add("sec-webtransport-http3-draft", "draft02");
  return Frame{std::move(s)};
}

TEST(ConnectReply, StatusDecidesTheOutcome) {
  // 200 on stream 0 is session 0; on stream 8 session 2.
  auto ok = read_reply(FrameResult(headers_with_status("200")), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value(), 0u);
  EXPECT_EQ(read_reply(FrameResult(headers_with_status("200")), 8)->value(), 2u);

  auto unsupported = read_reply(FrameResult(headers_with_status("501")), 0);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), RequestErrorKind::UnsupportedApiVersion);
  EXPECT_EQ(unsupported.error().text(), "server does not support api version");

  struct Case {
    std::optional<FrameResult> first;
    RequestErrorKind kind;
    std::string text;
  };
  // A missing status and a DATA frame first both report the quoted text 444. A status containing a
  // quote and a 0x80 byte is shown escaped. An absent frame and a frame error both become Frame
  // errors that carry the reader's text.
  std::vector<Case> cases = {
      {FrameResult(headers_with_status("404")), RequestErrorKind::Rejected, "\"404\""},
      {FrameResult(headers_with_status(std::nullopt)), RequestErrorKind::Rejected, "\"444\""},
      {FrameResult(Frame{Frame::Data{Bytes::copy_from("x")}}), RequestErrorKind::Rejected,
       "\"444\""},
      {FrameResult(headers_with_status("2\"0\x80")), RequestErrorKind::Rejected, "\"2\\\"0\\x80\""},
      {std::nullopt, RequestErrorKind::Frame, "not enough data in buffer"},
      {FrameResult(std::unexpected(FrameError::unknown_frame(7))), RequestErrorKind::Frame,
       "unknown frame of type 0x07"},
  };
  for (auto& c : cases) {
    auto r = read_reply(c.first, 0);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(read_reply(FrameResult(headers_with_status("404")), 0).error().status(), "404");
}

// Parses a :path on its own. On failure the EXPECT records it and an empty QueryParameters is
// returned, so the test can still check fields.
QueryParameters parse_path(std::string path) {
  PseudoHeaders p;
  p.path = std::move(path);
  auto q = QueryParameters::try_parse(p);
  EXPECT_TRUE(q) << *p.path;
  return q.value_or(QueryParameters{});
}

TEST(QueryParameters, FirstOccurrenceCountsAndEscapesAreDecoded) {
  // uid, version and api-version each keep only their first value: %2F decodes to '/', '+' decodes
  // to a space, and v1 wins over v2.
  auto q = parse_path("/room?uid=a%2Fb+c&uid=second&version=2.1.0&api-version=v1&api-version=v2");
  EXPECT_EQ(q.uid, "a/b c");
  ASSERT_TRUE(q.version && *q.version);
  EXPECT_EQ((*q.version)->minor, 1u);
  ASSERT_TRUE(q.api_version && *q.api_version);
  EXPECT_EQ(**q.api_version, ApiVersion::V1);

  // A value that is present but cannot be parsed is kept as an error rather than dropped, and an
  // unknown key such as other is ignored.
  auto bad = parse_path("/?version=2.1&api-version=v3&other=1");
  ASSERT_TRUE(bad.version);
  EXPECT_FALSE(*bad.version);  // kept as a failure
  ASSERT_TRUE(bad.api_version);
  EXPECT_EQ(bad.api_version->error(), "v3");
  EXPECT_FALSE(bad.uid);

  auto none = parse_path("/plain");
  EXPECT_FALSE(none.version || none.uid || none.api_version);
}

TEST(QueryParameters, RefusesPathsThatAreNoRequestTarget) {
  // Each of these paths is refused: one with a space, a control byte, DEL or bytes above 0x7F; one
  // without a leading slash; an empty path; and one with a fragment.
  for (std::string path : {std::string("/a b"), std::string("/a\x01"), std::string("/\x7f"),
                           std::string("no-slash?uid=1"), std::string(""), std::string("/\xc3\xa4"),
                           std::string("/a#frag")}) {
    PseudoHeaders p;
    p.path = path;
    EXPECT_FALSE(QueryParameters::try_parse(p)) << path;
  }
  // A missing :path fails as well.
  EXPECT_FALSE(QueryParameters::try_parse(PseudoHeaders{}));
}

TEST(FormUrlencoded, DecodesPairsAndKeepsMalformedEscapes) {
  // Empty pairs are skipped, and a key without '=' gets an empty value. Malformed escapes stay as
  // written. %2b gives a literal '+', while a plain '+' gives a space. An empty key is kept.
  auto pairs = parse_form_urlencoded("a=1&&b&c=%zz%4&d=%41%2b+x&=e");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"c", "%zz%4"}, {"d", "A+ x"}, {"", "e"}};
  EXPECT_EQ(pairs, want);
}

}  // namespace
}  // namespace ruvo_common::h3::request
