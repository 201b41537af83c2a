# Writes a C++ source that embeds the detector's trained weights: cmake -DIN=... -DOUT=... -P
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR bytes "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <rnn_vad/weights.hpp>

namespace rnn_vad {
namespace {
constexpr unsigned char kRaw[${bytes}] = {${body}};
constexpr std::array<std::int8_t, ${bytes}> to_signed() {
  std::array<std::int8_t, ${bytes}> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int8_t>(kRaw[i]);
  return out;
}
constexpr std::array<std::int8_t, ${bytes}> kWeights = to_signed();
}  // namespace

std::span<const std::int8_t> builtin_weights() { return kWeights; }

}  // namespace rnn_vad
")
file(RENAME "${OUT}.tmp" "${OUT}")
