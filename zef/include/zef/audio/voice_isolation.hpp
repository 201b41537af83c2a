// The voice isolation effect: removes background sound from a pipeline's blocks with the
// embedded DeepFilterNet model. Each 10-ms half block is mixed to mono, enhanced by the model
// runner and written back to both channels.
//
// Loading the model is expensive, so the process keeps one loaded runner, the template, while
// any effect uses it: every effect copies the template's state (the compiled networks stay
// shared and read-only) and the template is freed with the last effect.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <zef/audio/block.hpp>

namespace deep_filter {
class DfRunner;
}

namespace zef::audio::voice_isolation {

enum class ErrorKind { InitializationFailed, UnexpectedFrameSize };
using Error = ruvo_common::BasicError<ErrorKind>;

// "failed to initialize voice isolation ({})"
Error initialization_failed(std::string_view runner_error);
// "voice isolation model expects {} samples per frame, pipeline delivers {}"
Error unexpected_frame_size(std::size_t model_hop);

class VoiceIsolationProcessor {
 public:
  // Loads the model, or shares the one loaded, whatever `enabled` says.
  [[nodiscard]] static std::expected<std::unique_ptr<VoiceIsolationProcessor>, Error> create(
      bool enabled, float attenuation_limit_db);
  ~VoiceIsolationProcessor();
  VoiceIsolationProcessor(const VoiceIsolationProcessor&) = delete;
  VoiceIsolationProcessor& operator=(const VoiceIsolationProcessor&) = delete;

  // Enhances one block in place, as two halves; passes it unchanged when disabled or failed.
  void process(block::Block& block);
  // A change from disabled to enabled resets the runner (a successful reset clears the failed
  // flag); the limit always applies.
  void set_config(bool enabled, float attenuation_limit_db);
  // {"attenuation_limit_db", "enabled", "failed", "type": "vi"}
  ruvo_common::json::Value dump() const;

  bool enabled() const { return enabled_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  bool failed() const { return failed_; }

  struct Template;

 private:
  friend class VoiceIsolationTestPeer;  // tests reach the failed flag
  VoiceIsolationProcessor(std::shared_ptr<Template> model,
                          std::unique_ptr<deep_filter::DfRunner> runner, bool enabled,
                          float attenuation_limit_db);
  // Mixes, enhances and spreads one half; false when the runner failed.
  bool process_half(block::Block& block, std::size_t first_frame);

  std::unique_ptr<deep_filter::DfRunner> runner_;
  std::shared_ptr<Template> template_;  // keeps the shared model alive
  bool enabled_;
  float attenuation_limit_db_;
  std::array<float, block::kHalfBlockFrames> input_{};
  std::array<float, block::kHalfBlockFrames> output_{};
  bool failed_ = false;
};

// How many times the model has been loaded in this process (the template's life count).
std::uint64_t template_loads();

}  // namespace zef::audio::voice_isolation
