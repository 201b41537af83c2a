/*
 * Tests the MessagePack record layer through two small readers. read_socketish reads a three-field
 * struct with read_struct and a per-field callback. read_answer reads a two-variant enumeration
 * with read_enum and hands a variant's body to read_struct. Structs may come as maps keyed by
 * field name or index, or as arrays in field order; enumerations come as one-entry maps from a
 * variant name or index to its body. Case tables compare decoded values or exact error texts,
 * including the nesting limit that skipped values share.
 */
#include <gtest/gtest.h>

#include <ruvo_common/msgpack/record.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <string>

#include "msgpack/hex.hpp"

namespace ruvo_common::msgpack {
namespace {

using testing::concat;
using testing::hex;
using testing::text_bytes;

// A record of the socket-hello shape and an enumeration of the hello-answer shape, read with
// the record layer the room records use.
struct Socketish {
  std::uint64_t address = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
};

// The order of these fields sets each field's index, both in keyed maps and in arrays, and that
// index is what the callback receives.
constexpr Field kSocketFields[] = {{"address"}, {"priority"}, {"label"}};
constexpr StructShape kSocketShape{"struct HelloSocket", kSocketFields};

[[nodiscard]] std::expected<Socketish, ReadError> read_socketish(
    std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Socketish s;
  // The callback gets the index of the field found and reads it into the matching member. Names,
  // indices, skipping, duplicates and missing fields are all handled by read_struct, as the cases
  // below show.
  auto ok = read_struct(r, kSocketShape, [&](std::size_t i, Reader& r) {
    switch (i) {
      case 0:
        return read_number_into(r, s.address);
      case 1:
        return read_number_into(r, s.priority);
      default:
        return read_number_into(r, s.label);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

std::string error_of(const auto& result) { return result ? "ok" : result.error().text(); }

// Builds a map with string keys whose values are raw MessagePack given as hex, so that a case can
// put a value of any encoding under a name.
std::vector<std::uint8_t> map_of(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.map_header(kv.size());
  for (const auto& [k, v] : kv) {
    w.str(k);
    w.raw(hex(v));
  }
  return out;
}

TEST(RecordTest, ReadsMapsByNameOrIndexAndArraysByPosition) {
  auto named = read_socketish(map_of({{"address", "05"}, {"priority", "00"}, {"label", "FF"}}));
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(named->address, 5u);
  EXPECT_EQ(named->label, -1);

  // Keys by index, in any order, in any unsigned form; unknown names and indices skipped whole
  // (including nested containers).
  auto indexed =
      read_socketish(concat({hex("85 02 D0 F9 CC 00 CD 01 00 01 07"), hex("A4"), text_bytes("note"),
                             hex("92 81 A1 61 90 C0"), hex("03 C3")}));
  ASSERT_TRUE(indexed.has_value()) << indexed.error().text();
  EXPECT_EQ(indexed->address, 256u);
  EXPECT_EQ(indexed->priority, 7);
  EXPECT_EQ(indexed->label, -7);

  auto array = read_socketish(hex("93 22 D2 80 00 00 00 7F"));
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(array->address, 34u);
  EXPECT_EQ(array->priority, INT32_MIN);
  EXPECT_EQ(array->label, 127);
}

// A map must hold each field exactly once. An array with too few elements gives a struct-length
// error, and one with too many gives a separate array-length error. Truncated input gives the
// low-level read errors.
TEST(RecordTest, StructFailuresNameTheirCause) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {map_of({{"address", "05"}, {"priority", "00"}}), "missing field `label`"},
      {map_of({{"label", "05"}}), "missing field `address`"},
      {map_of({{"address", "05"}, {"address", "06"}}), "duplicate field `address`"},
      {map_of({{"address", "05"}, {"priority", "CE 80 00 00 00"}, {"label", "00"}}),
       "invalid value: integer `2147483648`, expected i32"},
      {map_of({{"address", "D0 FF"}, {"priority", "00"}, {"label", "00"}}),
       "invalid value: integer `-1`, expected u64"},
      {map_of({{"address", "CB 3F F8 00 00 00 00 00 00"}}),
       "invalid type: floating point `1.5`, expected u64"},
      {map_of({{"address", "C0"}}), "invalid type: unit value, expected u64"},
      {map_of({{"address", "C3"}}), "invalid type: boolean `true`, expected u64"},
      {map_of({{"address", "A1 61"}}), "the type decoded isn't match with the expected one"},
      {hex("81 C0 00"), "invalid type: unit value, expected field identifier"},
      {hex("81 D0 01 00"), "invalid type: integer `1`, expected field identifier"},
      {hex("92 01 02"), "invalid length 2, expected struct HelloSocket with 3 elements"},
      {hex("90"), "invalid length 0, expected struct HelloSocket with 3 elements"},
      {hex("94 01 02 03 04"), "array had incorrect length, expected 3"},
      {hex("A2 68 69"), "invalid type: string \"hi\", expected struct HelloSocket"},
      {hex("C4 01 00"), "invalid type: byte array, expected struct HelloSocket"},
      {hex("07"), "invalid type: integer `7`, expected struct HelloSocket"},
      {hex("83 A7"), "failed to read MessagePack data"},
      {hex("83"), "failed to read MessagePack marker"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_socketish(c.bytes)), c.text);
}

// An enumeration {Ok {}} | {Rejected {message}}.
struct Answer {
  // 99 is neither variant index, so if the callback never ran, the result would match no case.
  std::size_t variant = 99;
  std::string message;
};

// The order of the variants sets the indices accepted in place of names: 0 is Ok and 1 is
// Rejected.
constexpr std::string_view kAnswerVariants[] = {"Ok", "Rejected"};
// Ok has no fields, so its body must be an empty map or an empty array.
constexpr StructShape kOkShape{"struct variant BidiHelloResponse::Ok", {}};
constexpr Field kRejectedFields[] = {{"message"}};
constexpr StructShape kRejectedShape{"struct variant BidiHelloResponse::Rejected", kRejectedFields};

[[nodiscard]] std::expected<Answer, ReadError> read_answer(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Answer a;
  auto ok = read_enum(
      r, kAnswerVariants,
      [&](std::size_t v, Reader& r, bool has_body) -> std::expected<void, ReadError> {
        a.variant = v;
        if (!has_body) {
          return std::unexpected(errors::invalid_type("unit variant", "struct variant"));
        }
        if (v == 0) {
          return read_struct(r, kOkShape,
                             [](std::size_t, Reader&) { return std::expected<void, ReadError>{}; });
        }
        // Rejected's single field is read as a string. The index is ignored because there is only
        // one field.
        return read_struct(r, kRejectedShape, [&](std::size_t, Reader& r) {
          auto s = read_string(r);
          if (!s) return std::expected<void, ReadError>(std::unexpected(s.error()));
          a.message = *s;
          return std::expected<void, ReadError>{};
        });
      });
  if (!ok) return std::unexpected(ok.error());
  return a;
}

// Variant names may come as strings or as binaries, and variants may also be given by unsigned
// index. Bodies may be maps or arrays, and unknown keys in a map body are skipped.
TEST(RecordTest, EnumerationsAsOneEntryMaps) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t variant;
    std::string message;
  } cases[] = {
      {hex("81 A2 4F 6B 80"), 0, ""},
      {hex("81 A2 4F 6B 90"), 0, ""},
      {hex("81 00 80"), 0, ""},
      {hex("81 C4 02 4F 6B 80"), 0, ""},  // name as binary
      {hex("81 A2 4F 6B 81 A8 61 6E 79 74 68 69 6E 67 92 01 02"), 0, ""},
      {concat({hex("81 A8"), text_bytes("Rejected"), hex("81 A7"), text_bytes("message"), hex("A4"),
               text_bytes("full")}),
       1, "full"},
      {concat({hex("81 01 91 C4 04"), text_bytes("full")}), 1, "full"},
      {concat({hex("81 CC 01 81 00 A4"), text_bytes("full")}), 1, "full"},
  };
  for (const auto& c : cases) {
    auto a = read_answer(c.bytes);
    ASSERT_TRUE(a.has_value()) << testing::to_hex(c.bytes) << ": " << a.error().text();
    EXPECT_EQ(a->variant, c.variant);
    EXPECT_EQ(a->message, c.message);
  }
}

// A variant identifier must be a name matching case exactly or an unsigned index below 2. A bare
// name is a unit variant, a map with anything but one entry is refused, and each body must match
// its struct shape.
TEST(RecordTest, EnumerationFailuresNameTheirCause) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {hex("81 A2 4F 6B 91 01"), "array had incorrect length, expected 0"},
      {hex("A2 4F 6B"), "invalid type: unit variant, expected struct variant"},
      {hex("80"), "enum map had incorrect length 0, expected 1"},
      {hex("82 A2 4F 6B 80 A2 4F 6B 80"), "enum map had incorrect length 2, expected 1"},
      {hex("81 02 80"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {hex("81 A2 6F 6B 80"), "unknown variant `ok`, expected `Ok` or `Rejected`"},
      {hex("81 A2 FF FE 80"), "invalid UTF-8 in MessagePack string"},
      {hex("81 D0 00 80"), "invalid type: integer `0`, expected variant identifier"},
      {hex("81 C0 80"), "invalid type: unit value, expected variant identifier"},
      {hex("91 00"), "invalid type: sequence, expected variant identifier"},
      {hex("81 A2 4F 6B C0"),
       "invalid type: unit value, expected struct variant BidiHelloResponse::Ok"},
      {concat({hex("81 01 80")}), "missing field `message`"},
      {concat({hex("81 01 90")}),
       "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {concat({hex("81 01 92 A1 61 A1 62")}), "array had incorrect length, expected 1"},
      {concat({hex("81 01 82 00 A1 61 00 A1 62")}), "duplicate field `message`"},
      {concat({hex("81 01 81 00 C4 01 FF")}), "invalid value: byte array, expected a string"},
      {concat({hex("81 01 81 00 07")}), "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_answer(c.bytes)), c.text) << testing::to_hex(c.bytes);
  }
}

TEST(RecordTest, SkippedValuesCountAgainstTheNestingLimit) {
  // {"note": [[[...]]], "address": 1, ...}: the skipped value nests 1022 arrays deep, which
  // with the record's own map makes 1023 containers: allowed. One more is refused.
  const auto with_depth = [](std::size_t arrays) {
    // Every level is a one-element array except the innermost, which is empty, so the depth equals
    // the number of bytes.
    std::vector<std::uint8_t> nested(arrays, 0x91);
    nested.back() = 0x90;
    return concat({hex("84 A4"), text_bytes("note"), nested, hex("A7"), text_bytes("address"),
                   hex("01 A8"), text_bytes("priority"), hex("02 A5"), text_bytes("label"),
                   hex("03")});
  };
  EXPECT_EQ(error_of(read_socketish(with_depth(1022))), "ok");
  EXPECT_EQ(error_of(read_socketish(with_depth(1023))), "depth limit exceeded");
}

// one_of formats the names used in error texts: a single name appears alone in backticks, while
// several are prefixed with "one of" and joined by commas.
TEST(RecordTest, OneOfTexts) {
  const std::string_view one[] = {"Socket"};
  const std::string_view three[] = {"Ping", "ChangeSelf", "SendMessage"};
  EXPECT_EQ(one_of(one), "`Socket`");
  EXPECT_EQ(one_of(three), "one of `Ping`, `ChangeSelf`, `SendMessage`");
}

}  // namespace
}  // namespace ruvo_common::msgpack
