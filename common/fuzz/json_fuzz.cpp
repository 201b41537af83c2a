// JSON reader: any bytes either fail with a positioned error or parse to a value that writes
// back to text reading as the same value; record readers on the value never crash.
#include <cstdint>
#include <cstdlib>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/token/claims.hpp>
#include <string_view>

using namespace ruvo_common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) {
    if (!value.error().has_position()) std::abort();
    return 0;
  }
  std::string written = json::write(*value);
  auto again = json::parse(written);
  if (!again || !(*again == *value)) std::abort();
  if (json::write(*again) != written) std::abort();

  // Record readers over the same text: failures must be positioned inside the text.
  auto claims = json::read_from_text(text, token::Claims::from_value);
  if (!claims && !claims.error().has_position()) std::abort();
  auto call = api::ruvo::room::Call::from_json(text);
  if (call) {
    std::vector<std::uint8_t> out;
    msgpack::Writer w(out);
    call->write_msgpack(w);
    (void)call->debug_string();
  } else if (!call.error().has_position()) {
    std::abort();
  }
  auto hello = api::ruvo::room::HelloRoom::from_json(*value);
  if (hello) {
    std::vector<std::uint8_t> out;
    msgpack::Writer w(out);
    hello->write_msgpack(w);
    (void)hello->to_json();
  }
  return 0;
}
