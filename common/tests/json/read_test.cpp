/*
 * Tests the JSON reader by parsing texts and checking either the compact text written back or the
 * exact error message with its line and column. The cases cover number kinds and ranges, string
 * escapes and UTF-8 checks, whitespace, key order and repeats, and a nesting limit of 127
 * containers. A randomized test checks that mutated texts are accepted exactly when
 * nlohmann::json::accept accepts them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <string>

namespace ruvo_common::json {
namespace {

// Folds both outcomes into one string so that a case table can compare successes and failures
// alike: "parsed: " followed by the written value, or the reader's error text.
std::string error_text(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed: " + write(*v);
  return v.error().text();
}

TEST(JsonRead, ValuesRoundTripCompactly) {
  struct Case {
    std::string_view in, out;
  };
  // Integers within u64 or i64 range stay integers and larger ones become floats. For example,
  // 18446744073709551616 is one past the u64 maximum and reads as 1.8446744073709552e+19. "-0" is
  // an integer and writes as 0, while "1E2" is a float and writes as 100.0. Object keys keep their
  // order and their repeats.
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"1.0", "1.0"},
      {"-1.5e-7", "-1.5e-07"},
      {"1E2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond u64: a float
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e-400", "0.0"},  // underflow reads as zero
      {"0.1", "0.1"},
      {"\"a\\u00e9\\ud83d\\ude00\\n\\\"\\/\"", "\"a\xC3\xA9\xF0\x9F\x98\x80\\n\\\"/\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"},  // order and repeats kept
      {"\t\r\n{\"k\" : \"\\u0001\"}\n", "{\"k\":\"\\u0001\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.in), "parsed: " + std::string(c.out)) << c.in;
}

// The kind comes from the form of the text: no sign gives UInt, a minus gives Int, and any
// fraction or exponent gives Float even when the value is whole.
TEST(JsonRead, NumbersKeepTheirKind) {
  EXPECT_EQ(parse("1")->type(), Value::Type::UInt);
  EXPECT_EQ(parse("-1")->type(), Value::Type::Int);
  EXPECT_EQ(parse("1.0")->type(), Value::Type::Float);
  EXPECT_EQ(parse("1e0")->type(), Value::Type::Float);
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // 0.30000000000000004 is the shortest text for the double 0.1 + 0.2, so this equality checks
  // that reading rounds correctly.
  EXPECT_EQ(parse("0.30000000000000004")->as_f64(), 0.1 + 0.2);
}

TEST(JsonRead, MalformedTextsFailWithTheirPosition) {
  struct Case {
    std::string_view in, error;
  };
  // Columns count the bytes consumed when the fault was noticed, so an empty text reports column 0
  // and "[1,]" fails at column 4 on the closing bracket. End-of-input errors name the construct
  // that was still open: a value, a list, an object or a string.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.in), c.error) << c.in;
}

// 127 open brackets parse, and the 128th opening bracket fails at column 128.
TEST(JsonRead, NestingStopsAt127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each "{\"a\":" prefix is 5 bytes, so after 127 complete prefixes the failing 128th object
  // opens at column 127 * 5 + 1 = 636.
  EXPECT_EQ(error_text(objects + "1" + std::string(128, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // Hostile depth far beyond the limit costs no stack.
  EXPECT_EQ(error_text(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

// Each seed gets 1 to 3 random inserts, deletes or replacements drawn from an alphabet of JSON
// punctuation, digits, literal letters, a control byte and a UTF-8 pair. Only acceptance is
// compared, not the parsed values.
TEST(JsonRead, AgreesWithAnIndependentReaderOnMutatedTexts) {
  const std::string seeds[] = {
      R"({"PeerJoined":{"peer_id":17,"user_data":{"name":"ann","tags":["a","b"]},"x":[1.5,-2,true,null]}})",
      R"([0,-1,2.5e10,"\u00e9\n",{"a":{}},[[]]])",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-truefalsnul\x01\xC3\xA9";
  // The fixed seed 7 produces the same mutated texts on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  int checked = 0;
  for (const std::string& seed : seeds) {
    for (int n = 0; n < 4000; ++n) {
      std::string text = seed;
      int edits = 1 + rng() % 3;
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % (text.size() + 1);
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            text.insert(at, 1, c);
            break;
          case 1:
            // When at equals the text's size, deleting or replacing does nothing; only an
            // insertion can use that end position.
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = c;
        }
      }
      bool ours = parse(text).has_value();
      bool theirs = nlohmann::json::accept(text);
      // nlohmann accepts lone surrogate escapes? No: both refuse. Duplicates: both accept.
      EXPECT_EQ(ours, theirs) << text;
      ++checked;
    }
  }
  // Two seeds times 4000 mutations each.
  EXPECT_EQ(checked, 8000);
}

}  // namespace
}  // namespace ruvo_common::json
