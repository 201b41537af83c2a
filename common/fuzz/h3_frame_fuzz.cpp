// Fuzz target: the HTTP/3 frame parser fed a hostile stream in chunks of varying size.
// Input: first byte = chunk-size seed, the rest = stream bytes.
// Checks: the parser never wants bytes past the frame under way, never buffers more than a
// frame header plus the payload limit, agrees with the one-shot decoder, and decoded frames
// survive an encode/decode round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ruvo_common/h3/frame_parser.hpp>
#include <span>
#include <vector>

using namespace ruvo_common;
using namespace ruvo_common::h3;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const Frame& f) {
  std::vector<std::uint8_t> wire;
  if (!f.encode(wire)) return;
  buffer_chain::BufferChain chain;
  chain.push(Bytes::from_vector(std::move(wire)));
  auto cursor = chain.cursor();
  auto back = Frame::decode(cursor);
  check(back.has_value());
  check(*back == f);
  check(cursor.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const FrameLimits limits{.headers = 4096, .settings = 256, .data = 1024};
  constexpr std::size_t kMaxHeader = 16;

  FrameParser parser(limits);
  buffer_chain::BufferChain chain;  // one frame's bytes for the one-shot decoder
  std::size_t at = 0;
  std::size_t frame_start = 0;
  while (at < stream.size()) {
    const std::size_t wanted = parser.wanted();
    if (wanted == 0) break;  // failed for good
    const std::size_t n = std::min({wanted, step, std::size_t{stream.size() - at}});
    auto result = parser.push(Bytes::copy_from(stream.subspan(at, n)));
    at += n;
    check(parser.buffered() <= kMaxHeader + limits.headers);
    if (!result) continue;

    // The same bytes decoded in one go must give the same answer.
    const std::size_t frame_size = at - frame_start;
    chain.clear();
    chain.push(Bytes::copy_from(stream.subspan(frame_start, frame_size)));
    auto cursor = chain.cursor();
    auto direct = Frame::decode(cursor);
    if (*result) {
      check(direct.has_value());
      check(cursor.consumed() == frame_size);
      if ((*result)->is<Frame::Reserved>()) {
        check(direct->is<Frame::Reserved>());
        check((*result)->as<Frame::Reserved>().type == direct->as<Frame::Reserved>().type);
      } else {
        check(*direct == **result);
        check_round_trip(**result);
      }
    } else if (result->error().kind() != FrameErrorKind::TooLarge) {
      check(!direct.has_value());
      check(direct.error().kind() == result->error().kind());
      check(direct.error().text() == result->error().text());
    }
    frame_start = at;
  }
  (void)parser.finish();
  return 0;
}
