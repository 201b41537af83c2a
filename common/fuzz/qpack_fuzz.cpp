// Fuzz target: the QPACK field-section decoder and the Huffman decoder on hostile input.
// Checks: a decoded section re-encodes (plain literals) to a section that decodes to the same
// fields, and a valid Huffman string has exactly one coding (padding is fixed), so encoding
// what was decoded gives the input back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/qpack/encode.hpp>
#include <ruvo_common/h3/qpack/huffman.hpp>
#include <span>
#include <vector>

using namespace ruvo_common::h3;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (auto text = qpack::huffman_decode(input)) {
    check(text->size() <= size * 8 / 5);
    std::vector<std::uint8_t> again;
    qpack::huffman_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), again);
    check(again.size() == size && std::equal(again.begin(), again.end(), input.begin()));
  }

  auto section = qpack::decode_field_section(input);
  if (!section) return 0;
  std::vector<qpack::Field> fields;
  for (auto [name, value] : section->pseudo) fields.push_back({name, value});
  for (const auto& [name, value] : section->headers) fields.push_back({name, value});
  std::vector<std::uint8_t> wire;
  qpack::encode_headers(fields, wire);
  auto back = qpack::decode_field_section(wire);
  check(back.has_value());
  check(*back == *section);
  return 0;
}
