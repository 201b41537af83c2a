// EffectError: the error of the pipeline operations that need an effect of one kind (replacing a
// configuration, feeding playback): the chain's own error, an effect of another kind, or a
// failure of the audio processing instance.
#pragma once

#include <fmt/format.h>

#include <zef/audio/apm.hpp>
#include <zef/audio/pipeline.hpp>

namespace vesk_voice::pipeline {

enum class EffectErrorKind { Pipeline, WrongType, Apm };

class EffectError {
 public:
  EffectError(zef::audio::pipeline::PipelineError e)  // NOLINT: converts like the chain's errors
      : kind_(EffectErrorKind::Pipeline), text_(e.text()) {}
  explicit EffectError(const zef::audio::apm::Error& e)
      : kind_(EffectErrorKind::Apm), text_(e.text()) {}
  // "effect is not of type {}" with the required kind's name.
  static EffectError wrong_type(zef::audio::pipeline::effect::EffectType required) {
    return EffectError(EffectErrorKind::WrongType,
                       fmt::format("effect is not of type {}", required));
  }

  EffectErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  EffectError(EffectErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  EffectErrorKind kind_;
  std::string text_;
};

}  // namespace vesk_voice::pipeline
