/*
 * Checks the MessagePack Value reader and writer against the independent msgpack-c codec and
 * against fixed bytes. random_value builds random trees whose numbers, lengths and counts fall on
 * both sides of the form limits. encode_value writes each tree, repacked_by_checker has msgpack-c
 * read and re-pack it, and decode_value must rebuild the same tree. Further tests cover the
 * nesting limit of 1023 containers, decoding on a small stack, error texts for hostile or cut-off
 * input, the debug string and the UTF-8 check.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <random>
#include <ruvo_common/msgpack/value.hpp>

#include "msgpack/hex.hpp"
#include "small_stack.hpp"

namespace ruvo_common::msgpack {
namespace {

using testing::hex;
using testing::to_hex;

// Random values of every kind, strings kept UTF-8 so that they are written as str.
Value random_value(std::mt19937& rng, int depth, std::size_t max_len = 300) {
  // Past depth 3 only kinds 0 to 8 are drawn, so arrays and maps open only at depths 0 to 3 and
  // the recursion ends.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 8 : 10);
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const auto some_bytes = [&](std::size_t max) {
    std::vector<std::uint8_t> b(pick(0, max));
    for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
    return b;
  };
  // Values on each side of every unsigned integer form's limit, up to the largest 64-bit value.
  static const std::uint64_t kEdges[] = {
      0, 127, 128, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
  switch (kind(rng)) {
    // clang-format off
    case 0: return Value::nil();
    case 1: return Value::boolean(pick(0, 1) == 1);
    // Half the draws take an edge value, the rest any 64-bit value.
    case 2: return Value::uinteger(pick(0, 1) ? kEdges[pick(0, 9)] : pick(0, ~0ull));
    // Shifting a negative number right keeps it negative, so the result lies between -2^62 and -1
    // and is never zero; for example, -1000 >> 3 gives -125.
    case 3: return Value::integer(-static_cast<std::int64_t>(pick(1, 1ull << 62)) >> pick(0, 62));
    // clang-format on
    // Never whole numbers: the checker re-packs whole floats as integers.
    case 4:
      // At most 19 integer bits plus two fraction bits fit a float's 24-bit significand exactly,
      // so the .25 survives and the value is never whole.
      return Value::f32(static_cast<float>(pick(0, 1u << 18)) + 0.25f);
    case 5:
      // Up to 41 integer bits plus the half fit a double's significand exactly, so this value is
      // never whole either.
      return Value::f64(-static_cast<double>(pick(0, 1ull << 40)) - 0.5);
    case 6: {
      std::string s(pick(0, max_len), 'x');
      // Only the letters a to z are used, so the string is valid UTF-8 and is written as str
      // rather than bin.
      for (auto& c : s) c = static_cast<char>(pick('a', 'z'));
      return Value::string(std::move(s));
    }
    case 7:
      return Value::binary(some_bytes(max_len));
    case 8: {
      // Lengths 1, 2, 4, 8 and 16 take MessagePack's fixext forms; the others need an ext header
      // with a length byte or field.
      static const std::size_t kLens[] = {0, 1, 2, 3, 4, 8, 16, 17, 300};
      // some_bytes(0) always returns an empty vector, so resize fills the payload with 0x5A. The
      // max_len + 1 cap turns 300 into 21 when max_len is 20.
      auto data = some_bytes(0);
      data.resize(std::min(kLens[pick(0, 8)], max_len + 1), 0x5A);
      return Value::ext(static_cast<std::int8_t>(pick(0, 255)), std::move(data));
    }
    case 9: {
      Value::Array items;
      // Counts are either small or between 14 and 18, around the step from the one-byte array
      // header at 15 to DC at 16.
      const auto n = pick(0, 1) ? pick(0, 5) : pick(14, 18);
      for (std::uint64_t i = 0; i < n; ++i) items.push_back(random_value(rng, depth + 1, max_len));
      return Value::array(std::move(items));
    }
    default: {
      Value::Map entries;
      // Counts of 15 to 17 cover the same step for map headers.
      const auto n = pick(0, 1) ? pick(0, 4) : pick(15, 17);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Keys are random values too, containers included, and may repeat.
        entries.emplace_back(random_value(rng, depth + 1, max_len),
                             random_value(rng, depth + 1, max_len));
      }
      return Value::map(std::move(entries));
    }
  }
}

// msgpack-c reads the bytes and writes back the object it built, so the result shows how the
// independent codec saw the input.
std::vector<std::uint8_t> repacked_by_checker(std::span<const std::uint8_t> bytes) {
  auto handle = ::msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ::msgpack::sbuffer buf;
  ::msgpack::pack(buf, handle.get());
  return {reinterpret_cast<const std::uint8_t*>(buf.data()),
          reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size()};
}

TEST(ValueTest, WriterAgreesWithIndependentCodecAndRoundTrips) {
  // The fixed seed makes every run check the same 400 values.
  std::mt19937 rng(1234);
  for (int i = 0; i < 400; ++i) {
    const Value v = random_value(rng, 0);
    const auto bytes = encode_value(v);
    // The checker re-encodes what it read in smallest forms: byte-identical means we wrote
    // smallest forms and it read the same tree.
    const auto repacked = repacked_by_checker(bytes);
    // If the buffers differ, the message shows up to 12 bytes of each from the first differing
    // offset; the min keeps a short tail in range.
    const auto diff = std::mismatch(bytes.begin(), bytes.end(), repacked.begin(), repacked.end());
    ASSERT_TRUE(diff.first == bytes.end() && diff.second == repacked.end())
        << "differs at " << (diff.first - bytes.begin()) << ": "
        << to_hex(std::span(bytes)
                      .subspan(diff.first - bytes.begin())
                      .first(std::min<std::size_t>(12, bytes.end() - diff.first)))
        << " vs "
        << to_hex(std::span(repacked)
                      .subspan(diff.second - repacked.begin())
                      .first(std::min<std::size_t>(12, repacked.end() - diff.second)));
    auto back = decode_value(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Equal bytes are not enough on their own, so the decoded tree must also equal the generated
    // one.
    ASSERT_EQ(*back, v) << v.debug_string();
  }
}

TEST(ValueTest, ReadsEveryFormTheCheckerWrites) {
  ::msgpack::sbuffer buf;
  ::msgpack::packer<::msgpack::sbuffer> p(buf);
  // Packs {"k": [5, 1, 0.25], b"abc": ext 9 "xy"} using forms that encode_value would not pick.
  p.pack_map(2);
  p.pack(std::string("k"));
  p.pack_array(3);
  p.pack_int8(5);        // D0 05: a signed form with a positive value
  p.pack_fix_uint64(1);  // CF: a long unsigned form
  p.pack_float(0.25f);
  p.pack_bin(3);
  p.pack_bin_body("abc", 3);
  p.pack_ext(2, 9);
  p.pack_ext_body("xy", 2);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                      buf.size());
  auto v = decode_value(bytes);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // Both integers read as unsigned values: a signed form holding a non-negative value and an
  // eight-byte form holding 1 give the same Value as the shortest forms.
  const Value expected = Value::map({
      {Value::string("k"),
       Value::array({Value::uinteger(5), Value::uinteger(1), Value::f32(0.25f)})},
      {Value::binary({'a', 'b', 'c'}), Value::ext(9, {'x', 'y'})},
  });
  EXPECT_EQ(*v, expected);
}

TEST(ValueTest, WritesIntegersByValueAndNonUtf8StringsAsBinary) {
  EXPECT_EQ(to_hex(encode_value(Value::integer(1))), "01");
  EXPECT_EQ(to_hex(encode_value(Value::integer(-1))), "FF");
  EXPECT_EQ(to_hex(encode_value(Value::f64(1.0))), "CB 3F F0 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(encode_value(Value::string("hi"))), "A2 68 69");
  // Bytes that are not UTF-8 are written as bin (C4) with their length, not as str.
  EXPECT_EQ(to_hex(encode_value(Value::string("\xFF\xFE"))), "C4 02 FF FE");
  // Repeated keys stay repeated, in order.
  const Value m = Value::map(
      {{Value::string("a"), Value::integer(1)}, {Value::string("a"), Value::integer(2)}});
  EXPECT_EQ(to_hex(encode_value(m)), "82 A1 61 01 A1 61 02");
  // find returns the value of the first matching key.
  EXPECT_EQ(m.find("a")->as_u64(), 1u);
}

// Builds n containers: n - 1 single-element arrays around an empty one. n must be at least 1,
// since back() is written.
std::vector<std::uint8_t> nested_arrays(std::size_t n) {
  std::vector<std::uint8_t> b(n, 0x91);
  b.back() = 0x90;
  return b;
}

TEST(ValueTest, NestingLimitCountsEveryContainer) {
  // The count includes the innermost empty array, so 1023 containers in total is the deepest input
  // accepted.
  EXPECT_TRUE(decode_value(nested_arrays(1023)).has_value());
  for (std::size_t n : {1024u, 5000u}) {
    auto v = decode_value(nested_arrays(n));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "depth limit exceeded");
  }
  // Maps count too: 1023 levels of {0: ...} read, 1024 do not.
  std::vector<std::uint8_t> maps;
  // Each 81 00 opens a one-entry map with key 0, and the final C0 is the innermost value.
  for (int i = 0; i < 1023; ++i) maps.insert(maps.end(), {0x81, 0x00});
  maps.push_back(0xC0);
  EXPECT_TRUE(decode_value(maps).has_value());
  maps.pop_back();
  // After the nil is dropped, one more map level ending in nil makes 1024 maps.
  maps.insert(maps.end(), {0x81, 0x00, 0xC0});
  EXPECT_EQ(decode_value(maps).error().kind(), ReadErrorKind::DepthLimit);
}

// Values at the nesting limit read, write and compare on a 512 KB stack: the reader keeps its
// open containers on the heap.
TEST(ValueTest, DeepValuesNeedLittleStack) {
  // {"k": [{"k": [... [1, {}] ..., 2]}, 2]}: maps and arrays mixed, an item after each array's
  // nested container.
  std::vector<std::uint8_t> mixed;
  std::vector<std::uint8_t> tail;
  // 1020 levels alternate between 510 one-entry maps keyed "k" and 510 two-element arrays. Each
  // array's second element, 2, is saved in tail so that it follows the nested value.
  for (int i = 0; i < 1020; ++i) {
    if (i % 2 == 0) {
      mixed.insert(mixed.end(), {0x81, 0xA1, 0x6B});  // {"k": ...}
    } else {
      mixed.push_back(0x92);  // [..., 2]
      tail.push_back(0x02);
    }
  }
  // The innermost [1, {}] adds two containers, 1022 in all, just below the limit.
  mixed.insert(mixed.end(), {0x92, 0x01, 0x80});
  mixed.insert(mixed.end(), tail.rbegin(), tail.rend());
  // An ASSERT failure inside the lambda only returns from the lambda, so done stays false and the
  // check after the call reports it.
  bool done = false;
  ASSERT_TRUE(ruvo_common::testing::run_on_small_stack([&] {
    for (const auto& bytes : {nested_arrays(1023), mixed}) {
      auto v = decode_value(bytes);
      ASSERT_TRUE(v.has_value()) << v.error().text();
      // Re-encoding must reproduce the input exactly, which holds because both inputs use smallest
      // forms throughout.
      EXPECT_EQ(encode_value(*v), bytes);
      EXPECT_EQ(*v, *decode_value(bytes));
    }
    EXPECT_EQ(decode_value(nested_arrays(1024)).error().kind(), ReadErrorKind::DepthLimit);
    done = true;
  }));
  EXPECT_TRUE(done);
}

TEST(ValueTest, HostileInputFailsWithTheRightText) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", "failed to read MessagePack marker"},
      {"C1", "failed to read MessagePack data"},
      {"91 C1", "failed to read MessagePack data"},
      {"92 01", "failed to read MessagePack marker"},
      {"CD 01", "failed to read MessagePack data"},
      {"C4 05 01 02", "failed to read MessagePack data"},
      // Declared counts and lengths near 2^32 with nothing behind them: must fail at once,
      // without allocating for the declared size.
      {"DD FF FF FF FF", "failed to read MessagePack marker"},
      {"DF FF FF FF FF 01", "failed to read MessagePack marker"},
      {"C6 FF FF FF FF 00", "failed to read MessagePack data"},
      {"DB FF FF FF FF", "failed to read MessagePack data"},
      {"C9 FF FF FF FF 01", "failed to read MessagePack data"},
      {"01 02", "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto v = decode_value(hex(c.bytes));
    ASSERT_FALSE(v.has_value()) << c.bytes;
    EXPECT_EQ(v.error().text(), c.text) << c.bytes;
  }
}

TEST(ValueTest, EveryTruncationOfAValidValueFails) {
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    // A starting depth of 2 and payloads of at most 20 bytes keep each encoding short, since every
    // prefix of it is decoded.
    const auto bytes = encode_value(random_value(rng, 2, 20));
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto v = decode_value(std::span(bytes).first(cut));
      ASSERT_FALSE(v.has_value()) << to_hex(bytes) << " cut at " << cut;
      const auto k = v.error().kind();
      // A cut anywhere must show up as a missing marker or missing data, never as trailing bytes
      // or the depth limit.
      ASSERT_TRUE(k == ReadErrorKind::MarkerRead || k == ReadErrorKind::DataRead);
    }
  }
}

TEST(ValueTest, DebugStringShowsTheTree) {
  const Value v =
      Value::map({{Value::string("a"), Value::array({Value::integer(-1), Value::nil()})},
                  {Value::uinteger(2), Value::binary({1, 2})}});
  // Strings are quoted, binary shows as b[...] with decimal bytes, and nil as nil.
  EXPECT_EQ(v.debug_string(), "{\"a\": [-1, nil], 2: b[1, 2]}");
}

TEST(Utf8Test, AcceptsOnlyWellFormedSequences) {
  EXPECT_TRUE(is_utf8("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad :
       {"\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF"}) {
    EXPECT_FALSE(is_utf8(bad)) << to_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bad), std::strlen(bad)));
  }
}

}  // namespace
}  // namespace ruvo_common::msgpack
