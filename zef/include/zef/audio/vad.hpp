// VadProcessor: the voice activity effect. Decides block by block whether the pipeline's audio
// carries voice, from an RNN speech probability and/or a volume gate, each with an attack
// threshold (while inactive) and a release threshold (while active), keeps the effect active
// for a hang-over of 15 blocks after the last passing block, and with the speech test on holds
// two blocks back while inactive so that an utterance leaves with its pre-roll marked as voice.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <rnn_vad/vad.hpp>
#include <ruvo_common/json/value.hpp>
#include <string>
#include <zef/audio/block.hpp>

namespace zef::audio::vad {

// Speech probabilities (0..1) for the speech test, levels in dBFS for the volume gate. No range
// is checked: a NaN threshold makes its test fail every block.
struct SensitivityRange {
  float attack_threshold = 0.9f;
  float release_threshold = 0.8f;

  friend bool operator==(const SensitivityRange&, const SensitivityRange&) = default;
};

struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;  // absent: the speech test is off
  std::optional<SensitivityRange> volume_gate;     // absent: the gate is off

  friend bool operator==(const VadProcessorConfig&, const VadProcessorConfig&) = default;
};

// "VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9, ... }),
// volume_gate: None }", floats in their shortest round-trip form.
std::string debug_text(const VadProcessorConfig& config);
ruvo_common::json::Value to_json(const std::optional<SensitivityRange>& range);

inline constexpr unsigned kHangoverBlocks = 15;
inline constexpr std::size_t kPreRollBlocks = 2;

class VadProcessor {
 public:
  explicit VadProcessor(VadProcessorConfig config);

  // The new thresholds apply from the next block; state and queue are kept.
  void set_config(VadProcessorConfig config);
  const VadProcessorConfig& config() const { return config_; }

  // Decides on the block and queues it.
  void push(block::Block block);
  // The release rule: the oldest queued block, marked by the current state, once the queue
  // holds more than the pre-roll; otherwise nothing.
  std::optional<block::Block> release();

  bool active() const { return active_; }
  unsigned hangover() const { return hangover_; }
  std::size_t queued() const { return queue_.size(); }
  // "type", "voice_activity", "volume_gate", "buffer_size" (keys sorted).
  ruvo_common::json::Value dump() const;

  // The level the volume gate compares, in dBFS (about -758 for digital silence).
  static float level_dbfs(std::span<const float, block::kSamplesPerBlock> samples);

 private:
  bool active_ = false;
  unsigned hangover_ = 0;
  std::deque<block::Block> queue_;
  VadProcessorConfig config_;
  std::unique_ptr<rnn_vad::vad::VadState> detector_;
};

}  // namespace zef::audio::vad
