// The trained detector weights, embedded at build time from the models folder.
#pragma once

#include <cstdint>
#include <span>

namespace rnn_vad {

std::span<const std::int8_t> builtin_weights();

}  // namespace rnn_vad
