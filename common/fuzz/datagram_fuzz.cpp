// The datagram reader on hostile bytes. A datagram that reads must write back and read again
// to the same fields, and must write into slices of any size without overrunning them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ruvo_common/datagram/datagram.hpp>
#include <span>
#include <vector>

namespace datagram = ruvo_common::datagram;

namespace {

// A broken invariant: report where, then abort so the fuzzer records the input.
void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
    std::abort();
  }
}

bool same(const datagram::Datagram& a, const datagram::Datagram& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case datagram::Kind::Media:
      return a.media == b.media;
    case datagram::Kind::Audio:
      return a.media == b.media && a.audio.payload == b.audio.payload &&
             a.audio.sequence_number == b.audio.sequence_number &&
             a.audio.timestamp == b.audio.timestamp &&
             a.audio.is_end_of_spurt == b.audio.is_end_of_spurt && b.audio.ssrc_id == 0;
    case datagram::Kind::Socket:
      return a.socket == b.socket && a.payload == b.payload;
    case datagram::Kind::Other:
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = ruvo_common::Bytes::copy_from(std::span(data, size));
  auto d = datagram::Datagram::parse(bytes);
  if (!d || d->kind == datagram::Kind::Other) return 0;

  std::vector<std::uint8_t> out;
  check(d->serialize(out).has_value());
  auto back = datagram::Datagram::parse(ruvo_common::Bytes::from_vector(std::vector(out)));
  check(back.has_value() && same(*d, *back));

  // Any slice size: either it fits and uses exactly the bytes written above, or it fails.
  const std::size_t room = size == 0 ? 0 : data[size - 1] % (out.size() + 2);
  std::vector<std::uint8_t> slice_storage(room);
  std::span<std::uint8_t> slice(slice_storage);
  auto written = d->serialize(slice);
  check(written.has_value() == (room >= out.size()));
  if (written) check(room - slice.size() == out.size());
  return 0;
}
