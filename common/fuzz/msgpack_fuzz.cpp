// MessagePack readers on hostile bytes: the value reader (with its nesting limit), the
// boundary scan, the stream decoder fed in two pieces, and the record reader. Beyond not
// crashing, checks the invariants that tie them together.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/msgpack/record.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <span>
#include <string_view>

namespace msgpack = ruvo_common::msgpack;

namespace {

// A broken invariant: report where, then abort so the fuzzer records the input.
void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
    std::abort();
  }
}

constexpr msgpack::Field kFields[] = {{"address"}, {"priority"}, {"label", false}};
constexpr msgpack::StructShape kShape{"struct HelloSocket", kFields};
constexpr std::string_view kVariants[] = {"Ok", "Rejected", "Socket"};

void read_record(std::span<const std::uint8_t> bytes) {
  msgpack::Reader r(bytes);
  std::uint64_t address = 0;
  std::int32_t priority = 0;
  std::string label;
  (void)msgpack::read_enum(r, kVariants, [&](std::size_t, msgpack::Reader& r, bool has_body) {
    if (!has_body) return std::expected<void, msgpack::ReadError>{};
    return msgpack::read_struct(
        r, kShape,
        [&](std::size_t i, msgpack::Reader& r) -> std::expected<void, msgpack::ReadError> {
          if (i == 0) return msgpack::read_number_into(r, address);
          if (i == 1) return msgpack::read_number_into(r, priority);
          auto s = msgpack::read_string(r);
          if (!s) return std::unexpected(s.error());
          label = *s;
          return {};
        });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  msgpack::Reader reader(bytes);
  auto value = msgpack::read_value(reader);
  std::size_t end = 0;
  auto skipped = msgpack::skip_object(bytes, end);
  if (value) {
    // The scan finds the same end as the reader, and writing is a fixed point: what was
    // written reads back and writes the same bytes again (not always the same tree: a string
    // that is not UTF-8 is written as binary).
    check(skipped.has_value() && end == reader.position());
    const auto written = msgpack::encode_value(*value);
    auto back = msgpack::decode_value(written);
    check(back.has_value() && msgpack::encode_value(*back) == written);
  }

  // Skipping a whole value finds the scan's end when that lies inside the input, else fails.
  std::size_t whole_end = 0;
  auto whole = msgpack::skip_whole(bytes, whole_end);
  check(whole.has_value() == (skipped && end <= size));
  if (whole) check(whole_end == end);

  // The stream decoder, fed in two pieces, cuts the same first value as the scan.
  ruvo_common::room_stream::FramedValueReader framed;
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  framed.push(ruvo_common::Bytes::copy_from(bytes.first(split)));
  framed.push(ruvo_common::Bytes::copy_from(bytes.subspan(split)));
  auto first = framed.next();
  if (skipped && end <= size && size > 0) {
    check(first.has_value() && first->has_value() && (*first)->size() == end);
  }
  for (int i = 0; i < 64; ++i) {
    auto next = framed.next();
    if (!next || !*next) break;
  }
  (void)framed.finish();

  read_record(bytes);
  return 0;
}
