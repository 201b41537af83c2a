// MessagePack from a peer shown as JSON (user data, logs): any value the reader accepts
// converts or fails with an error; a converted value writes as JSON that reads back as the
// same value, and converts back to MessagePack and again to the same JSON.
#include <cstdint>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <span>

#include "check.hpp"

using namespace ruvo_common;
using ruvo_common::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = msgpack::decode_value(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  (void)value->debug_string();
  auto j = json::from_msgpack(*value);
  if (!j) return 0;
  const std::string text = json::write(*j);
  auto parsed = json::parse(text);
  if (!parsed) {
    // Nesting deeper than the JSON reader's limit is allowed in MessagePack only.
    check(parsed.error().message() == "recursion limit exceeded");
    return 0;
  }
  check(*parsed == *j);
  auto back = json::from_msgpack(json::to_msgpack(*j));
  check(back.has_value() && json::write(*back) == text);
  return 0;
}
