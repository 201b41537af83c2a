// Strict Base64: whatever decodes is canonical, so encoding the result gives the input back;
// any bytes encode to a text that decodes to them.
#include <cstdint>
#include <cstdlib>
#include <ruvo_common/base64.hpp>
#include <string_view>

using namespace ruvo_common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (base64::Config config : {base64::kStandard, base64::kUrlSafeNoPad}) {
    auto decoded = base64::decode(text, config);
    if (decoded && base64::encode(*decoded, config) != text) std::abort();
    std::string encoded = base64::encode(std::span(data, size), config);
    auto back = base64::decode(encoded, config);
    if (!back || !std::equal(back->begin(), back->end(), data, data + size) ||
        back->size() != size) {
      std::abort();
    }
  }
  return 0;
}
