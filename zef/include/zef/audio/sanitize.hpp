// Non-finite samples (NaN, infinities) from the application must never reach an effect's
// adaptive state, where one NaN would stay for good: effects zero them on the way in.
#pragma once

#include <cmath>
#include <span>

namespace zef::audio {

inline void zero_non_finite(std::span<float> samples) {
  for (float& v : samples)
    if (!std::isfinite(v)) v = 0.0f;
}

}  // namespace zef::audio
