/*
 * Decides per block whether voice is present and delays blocks in a queue, so that release can
 * mark each block silent or active. push cleans the samples, then applies an RNN voice detector to
 * a mono mix and/or a dBFS volume gate. It compares against attack thresholds while inactive and
 * release thresholds while active, then enqueues the block and updates the state with a hangover.
 * release marks each block by the state at the time it leaves the queue. While voice detection is
 * configured and inactive, release holds kPreRollBlocks blocks back, so blocks just before speech
 * come out as active once speech starts.
 */
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <ruvo_common/log.hpp>
#include <zef/audio/sanitize.hpp>
#include <zef/audio/vad.hpp>

namespace zef::audio::vad {

namespace json = ruvo_common::json;

namespace {

constexpr std::string_view kTarget = "zef::audio::vad";

std::string range_text(const std::optional<SensitivityRange>& r) {
  if (!r) return "None";
  return fmt::format("Some(SensitivityRange {{ attack_threshold: {}, release_threshold: {} }})",
                     r->attack_threshold, r->release_threshold);
}

// At least the threshold passes; a NaN threshold (or level) fails.
bool passes(float value, float threshold) { return value >= threshold; }

}  // namespace

std::string debug_text(const VadProcessorConfig& c) {
  return fmt::format("VadProcessorConfig {{ voice_activity: {}, volume_gate: {} }}",
                     range_text(c.voice_activity), range_text(c.volume_gate));
}

json::Value to_json(const std::optional<SensitivityRange>& r) {
  if (!r) return nullptr;
  return json::Object{{"attack_threshold", r->attack_threshold},
                      {"release_threshold", r->release_threshold}};
}

VadProcessor::VadProcessor(VadProcessorConfig config) : config_(config) {
  ruvo_common::log::debug(kTarget, "initializing vad; {}", debug_text(config_));
  detector_ = rnn_vad::vad::VadState::create();
}

void VadProcessor::set_config(VadProcessorConfig config) {
  ruvo_common::log::debug(kTarget, "applying vad config; {}", debug_text(config));
  config_ = config;
}

// RMS over every sample of both channels, in dB. Flooring at the smallest normal float turns an
// all-zero block into about -758.6 dBFS instead of -infinity.
float VadProcessor::level_dbfs(std::span<const float, block::kSamplesPerBlock> samples) {
  float sum = 0;
  // fma accumulates v·v into sum with a single rounding per step.
  for (float v : samples) sum = std::fma(v, v, sum);
  const float rms = std::sqrt(sum / static_cast<float>(block::kSamplesPerBlock));
  return 20.0f * std::log10(std::max(rms, std::numeric_limits<float>::min()));
}

void VadProcessor::push(block::Block block) {
  zero_non_finite(block.samples());
  const bool was_active = active_;
  bool silent = false;

  if (config_.voice_activity) {
    // The threshold depends on the state before this block, which gives hysteresis between
    // starting and stopping.
    const float threshold = was_active ? config_.voice_activity->release_threshold
                                       : config_.voice_activity->attack_threshold;
    std::array<float, block::kFramesPerBlock> mono;
    const auto s = block.samples();
    for (std::size_t i = 0; i < mono.size(); ++i)
      mono[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f * 32768.0f;
    // The detector keeps state across calls, so the two half-block frames are fed in time order.
    const float p1 = detector_->process_frame(std::span(mono).first(block::kHalfBlockFrames));
    const float p2 = detector_->process_frame(std::span(mono).last(block::kHalfBlockFrames));
    const float first = p1 > 0.0f ? p1 : 0.0f;  // a NaN counts as 0
    // The block counts as voiced if either half reaches the threshold; a NaN from either half is
    // ignored.
    const float p = std::isnan(p2) ? first : std::max(first, p2);
    if (!passes(p, threshold)) silent = true;
  }
  // One timestamp is added after each analysis stage, even when that stage is not configured.
  block.add_qos_timestamp();

  if (config_.volume_gate) {
    const float threshold =
        was_active ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
    if (!passes(level_dbfs(block.samples()), threshold)) silent = true;
  }
  block.add_qos_timestamp();
  queue_.push_back(std::move(block));

  // After a voiced block, kHangoverBlocks further silent blocks only count the hangover down. The
  // next silent block after those makes the processor inactive.
  if (!silent) {
    hangover_ = kHangoverBlocks;
    if (!active_) {
      active_ = true;
      ruvo_common::log::debug(kTarget, "vad processor state changed to {}", "active");
    }
  } else if (active_) {
    if (hangover_ > 0) {
      --hangover_;
    } else {
      active_ = false;
      hangover_ = kHangoverBlocks;
      ruvo_common::log::debug(kTarget, "vad processor state changed to {}", "inactive");
    }
  }
}

std::optional<block::Block> VadProcessor::release() {
  // Pre-roll applies only while voice detection is configured and inactive. Otherwise any queued
  // block is released at once.
  const std::size_t pre_roll = (config_.voice_activity && !active_) ? kPreRollBlocks : 0;
  if (queue_.size() <= pre_roll) return std::nullopt;
  block::Block b = std::move(queue_.front());
  queue_.pop_front();
  // Marked by the state at release time, not at push time.
  b.set_silent(!active_);
  return b;
}

json::Value VadProcessor::dump() const {
  return json::Object{
      {"buffer_size", queue_.size()},
      {"type", "vad"},
      {"voice_activity", to_json(config_.voice_activity)},
      {"volume_gate", to_json(config_.volume_gate)},
  };
}

}  // namespace zef::audio::vad
