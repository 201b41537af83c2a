/*
 * Checks Call's JSON reading, its MessagePack writing and its debug text together. Each example is
 * read from JSON with read, written with bytes_of and compared against hand-built bytes from wire.
 * A change in field order, defaults or number forms therefore shows up as a byte mismatch. The
 * error table pins exact reader messages, including the line and column where reading stopped. The
 * error test ends by finding the nesting depth at which reading gives up.
 */
#include <gtest/gtest.h>

#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/msgpack/value.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

// Writes the call into a fresh buffer, so each comparison sees only that call's bytes.
std::vector<std::uint8_t> bytes_of(const Call& call) {
  std::vector<std::uint8_t> out;
  msgpack::Writer w(out);
  call.write_msgpack(w);
  return out;
}

// Hex with quoted ASCII runs written as in the tests' expectations: 81 A4 "Ping" 07.
std::vector<std::uint8_t> wire(std::initializer_list<std::variant<int, std::string_view>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) {
    // Integers become single bytes and strings are copied raw with no length prefix. Each case
    // therefore writes its own header, such as 0xA4 before a four-byte string.
    if (const int* b = std::get_if<int>(&p)) {
      out.push_back(static_cast<std::uint8_t>(*b));
    } else {
      auto s = std::get<std::string_view>(p);
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

Call read(std::string_view text) {
  auto c = Call::from_json(text);
  // The streamed message is only evaluated when the check fails, so c.error() is only touched for
  // a failed read. Returning a default Call keeps the caller's comparisons running.
  EXPECT_TRUE(c) << text << ": " << c.error().text();
  return c ? *c : Call{};
}

std::string error_of(std::string_view text) {
  auto c = Call::from_json(text);
  // A read that unexpectedly succeeds yields "read: " plus its debug text, which then shows up as
  // a mismatch against the expected error.
  return c ? "read: " + c->debug_string() : c.error().text();
}

TEST(Call, ReadsAndWritesTheDocumentedExamples) {
  struct Case {
    std::string_view json;
    std::vector<std::uint8_t> bytes;
    std::string_view debug;
  };
  // Map and array forms of the same variant give identical bytes, because writing emits a
  // one-entry map (0x81) keyed by the variant name with named fields. Defaults are written out
  // (reset as 0xC2, peer_ids as 0x90). Unknown or null ChangeSelf fields leave an empty map 0x80.
  // Duplicate parameter keys keep the last value, after sorting.
  const Case cases[] = {
      {R"({"Ping": {"id": 7}})", wire({0x81, 0xA4, "Ping", 0x81, 0xA2, "id", 0x07}),
       "Ping { id: 7 }"},
      {R"({"Ping": [7]})", wire({0x81, 0xA4, "Ping", 0x81, 0xA2, "id", 0x07}), "Ping { id: 7 }"},
      {R"({"Ping": {"id": 4294967295}})",
       wire({0x81, 0xA4, "Ping", 0x81, 0xA2, "id", 0xCE, 0xFF, 0xFF, 0xFF, 0xFF}),
       "Ping { id: 4294967295 }"},
      {R"({"SetChannelMasks": {"masks": [[0, 3]]}})",
       wire({0x81, 0xAF, "SetChannelMasks", 0x82, 0xA5, "masks", 0x91, 0x92, 0x00, 0x03, 0xA5,
             "reset", 0xC2}),
       "SetChannelMasks { masks: [(PeerId(0), ChannelMask(3))], reset: false }"},
      {R"({"SetChannelMasks": [[], true]})",
       wire({0x81, 0xAF, "SetChannelMasks", 0x82, 0xA5, "masks", 0x90, 0xA5, "reset", 0xC3}),
       "SetChannelMasks { masks: [], reset: true }"},
      {R"({"SendMessage": {"message": {"text": "hi"}}})",
       wire({0x81, 0xAB, "SendMessage", 0x82, 0xA8, "peer_ids", 0x90, 0xA7, "message", 0x81, 0xA4,
             "text", 0xA2, "hi"}),
       "SendMessage { peer_ids: [], message: Structured({\"text\": \"hi\"}) }"},
      {R"({"SendMessage": [[1, 2], "hi"]})",
       wire({0x81, 0xAB, "SendMessage", 0x82, 0xA8, "peer_ids", 0x92, 0x01, 0x02, 0xA7, "message",
             0xA2, "hi"}),
       "SendMessage { peer_ids: [PeerId(1), PeerId(2)], message: Structured(\"hi\") }"},
      {R"({"ChangeSelf": {}})", wire({0x81, 0xAA, "ChangeSelf", 0x80}),
       "ChangeSelf(PeerChange { user_data: None, tags: None, parameters: None })"},
      {R"({"ChangeSelf": {"tags": null, "color": "red"}})", wire({0x81, 0xAA, "ChangeSelf", 0x80}),
       "ChangeSelf(PeerChange { user_data: None, tags: None, parameters: None })"},
      {R"({"ChangeSelf": [null, null, null]})", wire({0x81, 0xAA, "ChangeSelf", 0x80}),
       "ChangeSelf(PeerChange { user_data: None, tags: None, parameters: None })"},
      {R"({"ChangeSelf": {"parameters": {"b": 1, "a": 2, "b": 3}}})",
       wire({0x81, 0xAA, "ChangeSelf", 0x81, 0xAA, "parameters", 0x82, 0xA1, "a", 0x02, 0xA1, "b",
             0x03}),
       "ChangeSelf(PeerChange { user_data: None, tags: None, parameters: Some({\"a\":2,\"b\":3}) "
       "})"},
      {R"({"ChangeSelf": {"user_data": {"n": [1, -1, 1.0, null, true]}, "tags": ["a"]}})",
       wire({0x81, 0xAA, "ChangeSelf", 0x82, 0xA9,   "user_data", 0x81, 0xA1, "n", 0x95,
             0x01, 0xFF, 0xCB,         0x3F, 0xF0,   0,           0,    0,    0,   0,
             0,    0xC0, 0xC3,         0xA4, "tags", 0x91,        0xA1, "a"}),
       "ChangeSelf(PeerChange { user_data: Some(Structured({\"n\": [1, -1, 1.0, nil, true]})), "
       "tags: Some([\"a\"]), parameters: None })"},
  };
  for (const Case& c : cases) {
    Call call = read(c.json);
    // Both checks carry the JSON text, so a failing case identifies itself.
    EXPECT_EQ(bytes_of(call), c.bytes) << c.json;
    EXPECT_EQ(call.debug_string(), c.debug) << c.json;
  }
}

TEST(Call, NestedParametersAreSortedAndNumbersKeepTheirForms) {
  Call call = read(R"({"ChangeSelf": {"parameters": {"z": {"y": 1, "x": [-200, 1.5, "s"]}}}})");
  // Decoding the written bytes back shows the sort order at depth: "x" now precedes "y" inside
  // "z".
  auto decoded = msgpack::decode_value(bytes_of(call));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->debug_string(),
            "{\"ChangeSelf\": {\"parameters\": {\"z\": {\"x\": [-200, 1.5, \"s\"], \"y\": 1}}}}");
  // An integer and a float that read as 1 and 1.0 keep their MessagePack forms.
  EXPECT_EQ(bytes_of(read(R"({"SendMessage": {"message": 1}})")).back(), 0x01);
  auto f = bytes_of(read(R"({"SendMessage": {"message": 1.0}})"));
  // The check is taken from the end so the prefix need not be spelled out; 0xCB marks a float64
  // followed by its eight payload bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(f.end() - 9, f.end()),
            (std::vector<std::uint8_t>{0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  // A JSON string is structured user data, not binary.
  auto s = read(R"({"SendMessage": {"message": "hi"}})");
  EXPECT_TRUE(std::get<Call::SendMessage>(s.body).message.is_structured());
}

TEST(Call, ErrorTexts) {
  struct Case {
    std::string_view json, error;
  };
  // Columns count from 1 and point at where the reader stopped; in the first case the ten-digit
  // number spans columns 17 to 26. A bare string names a unit variant and is rejected for the
  // variant's kind, and variant names are case-sensitive.
  const Case cases[] = {
      {R"({"Ping": {"id": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"Ping": {"id": -1}})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"Ping": {"id": 1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"Ping": {}})", "missing field `id` at line 1 column 11"},
      {R"({"Ping": [7, 8]})",
       "invalid length 2, expected 1 elements in sequence at line 1 column 15"},
      {R"({"Ping": []})",
       "invalid length 0, expected struct variant Call::Ping with 1 element at line 1 column 11"},
      {R"({"Ping": 7})",
       "invalid type: integer `7`, expected struct variant Call::Ping at line 1 column 10"},
      {R"({"SetChannelMasks": {"reset": true}})", "missing field `masks` at line 1 column 35"},
      {R"({"SetChannelMasks": {"masks": [[1]]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 34"},
      {R"({"SetChannelMasks": {"masks": [[1, 2, 3]]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 40"},
      {R"({"SetChannelMasks": {"masks": [], "reset": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {R"({"SetChannelMasks": []})",
       "invalid length 0, expected struct variant Call::SetChannelMasks with 2 elements at line 1 "
       "column 22"},
      {R"({"SendMessage": {"peer_ids": [1]}})", "missing field `message` at line 1 column 33"},
      {R"({"SendMessage": []})",
       "invalid length 1, expected struct variant Call::SendMessage with 2 elements at line 1 "
       "column 18"},
      {R"({"SendMessage": {"peer_ids": [-1], "message": 1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"SendMessage": {"peer_ids": 1, "message": 1}})",
       "invalid type: integer `1`, expected a sequence at line 1 column 30"},
      {R"({"ChangeSelf": {"tags": ["a"], "tags": ["b"]}})",
       "duplicate field `tags` at line 1 column 37"},
      {R"({"ChangeSelf": {"tags": [1]}})",
       "invalid type: integer `1`, expected a string at line 1 "
       "column 26"},
      {R"({"ChangeSelf": {"parameters": [1]}})",
       "invalid type: sequence, expected a map at line 1 column 33"},
      {R"({"ChangeSelf": [null, null]})",
       "invalid length 2, expected struct PeerChange with 3 elements at line 1 column 27"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"("ChangeSelf")",
       "invalid type: unit variant, expected newtype variant at line 1 column 12"},
      {R"("Pong")",
       "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
       "`SendMessage` at line 1 column 6"},
      {R"({"ping": {"id": 1}})",
       "unknown variant `ping`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
       "`SendMessage` at line 1 column 7"},
      {R"({"Ping": {"id": 1}, "x": 1})",
       "invalid value: map, expected map with a single key at line 1 column 27"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected enum Call at line 1 column 1"},
      {R"({"Ping": {"id": 1}} {})", "trailing characters at line 1 column 21"},
      {R"({"Ping": {"id": 1})", "EOF while parsing an object at line 1 column 18"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
  // Counting the two enclosing objects, 126 brackets make 128 open containers and fail. The error
  // points at the 126th '[' in column 154, after the 28-character prefix; 125 brackets still read.
  std::string deep =
      R"({"SendMessage": {"message": )" + std::string(126, '[') + std::string(126, ']') + "}}";
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 154");
  std::string ok =
      R"({"SendMessage": {"message": )" + std::string(125, '[') + std::string(125, ']') + "}}";
  EXPECT_TRUE(Call::from_json(ok)) << error_of(ok);
}

}  // namespace
}  // namespace ruvo_common::api::ruvo::room
