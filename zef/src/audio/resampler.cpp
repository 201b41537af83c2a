/*
 * Converts audio between a client's sample rate and the pipeline's fixed block rate with
 * libsamplerate. Resampler owns one converter state, or none when both rates match, in which case
 * process only copies samples. IngressResampler fills pipeline blocks from input chunks of any
 * size and widens mono input to interleaved stereo when a block completes. EgressResampler folds a
 * block to mono when needed and converts it. Any part of the block the converter did not take
 * stays in remainder_, and drain_remainder feeds that part on later calls. Failures come back as
 * Error values rather than exceptions.
 */
#include <fmt/format.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <ruvo_common/log.hpp>
#include <zef/audio/resampler.hpp>

#include "audio/fault.hpp"

namespace zef::audio::resampler {

namespace {

constexpr std::string_view kTarget = "zef::audio::resampler";
// kMonoSpread scales a mono sample copied into both stereo channels, and kMonoMix scales each
// channel before the pair is averaged. A round trip keeps the level: v becomes 0.7071·v per
// channel, then (0.7071·v·1.4142 + 0.7071·v·1.4142)·0.5 gives back v.
constexpr float kMonoSpread = 0.70710677f;
constexpr float kMonoMix = 1.4142135f;
// Added to the input estimate in Resampler::process on top of the rounded-up frame count.
constexpr double kInputSlackFrames = 2.0;

// Gives the output/input ratio for converting from sample_rate to the block rate. For example, a
// rate of twice block::kSampleRate gives 0.5.
double ratio_for(std::uint32_t sample_rate) {
  return static_cast<double>(block::kSampleRate) / static_cast<double>(sample_rate);
}

}  // namespace

// Uses libsamplerate's own message for the code and falls back to "error N" when the library has
// no text for it.
Error conversion_error(int code) {
  const char* text = src_strerror(code);
  return Error(ErrorKind::Conversion, text != nullptr ? text : fmt::format("error {}", code));
}

Error unfinished_error() {
  return Error(ErrorKind::Unfinished, "pipeline processing failed to finish!");
}

Error unsupported_rate_error(std::uint32_t sample_rate) {
  return Error(
      ErrorKind::UnsupportedRate,
      fmt::format("unsupported sample rate {} Hz; must be 188 to 12288000 Hz", sample_rate));
}

// Rejects 0 first, because ratio_for would divide by it. It then rejects any rate whose ratio
// src_is_valid_ratio refuses.
[[nodiscard]] std::expected<void, Error> check_rate(std::uint32_t sample_rate) {
  // Both directions use reciprocal ratios, so one check covers ingress and egress.
  if (sample_rate == 0 || src_is_valid_ratio(ratio_for(sample_rate)) == 0 ||
      src_is_valid_ratio(1.0 / ratio_for(sample_rate)) == 0) {
    return std::unexpected(unsupported_rate_error(sample_rate));
  }
  return {};
}

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate, bool stereo)
    : channels_(stereo ? 2 : 1) {
  // With equal rates no converter is made, so state_ stays null, ratio_ is never set, and process
  // takes its copying branch.
  if (from_rate == to_rate) return;
  int error = 0;
  state_ = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels_), &error);
  // Reports the failure through fault() instead of returning an Error.
  if (state_ == nullptr) fault("src_new failed");
  // Output over input, which is the direction SRC_DATA::src_ratio expects.
  ratio_ = static_cast<double>(to_rate) / static_cast<double>(from_rate);
}

Resampler::~Resampler() {
  if (state_ != nullptr) src_delete(state_);
}

// The source gives up its converter and is left null, so its destructor does not free the state
// now owned here. The moved-from object behaves as a pass-through.
Resampler::Resampler(Resampler&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      channels_(other.channels_),
      ratio_(other.ratio_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
  if (this != &other) {
    // Frees this object's own converter before taking the other's. The self-check above keeps the
    // state from being freed and then taken back.
    if (state_ != nullptr) src_delete(state_);
    state_ = std::exchange(other.state_, nullptr);
    channels_ = other.channels_;
    ratio_ = other.ratio_;
  }
  return *this;
}

// Returns (input samples used, output samples written) in samples, not frames. In pass-through
// mode both counts are min(input, output).
std::expected<std::pair<std::size_t, std::size_t>, Error> Resampler::process(
    std::span<const float> input, std::span<float> output) {
  if (state_ == nullptr) {
    const std::size_t n = std::min(input.size(), output.size());
    std::copy_n(input.data(), n, output.data());
    return std::pair{n, n};
  }
  // Sizes become whole frames; in stereo a trailing odd sample is not offered to the converter.
  auto in_frames = static_cast<long>(input.size() / channels_);
  const auto out_frames = static_cast<long>(output.size() / channels_);
  // Offer only about what the output has room for: the converter would otherwise take up to
  // ~0.7 s of input into its own buffer and hand it out later, as that much added delay.
  const double wanted = std::ceil(static_cast<double>(out_frames) / ratio_) + kInputSlackFrames;
  // The offer is only ever lowered to the estimate, never raised above what input holds.
  if (std::isfinite(wanted) && wanted < static_cast<double>(in_frames)) {
    in_frames = static_cast<long>(wanted);
  }
  SRC_DATA data{};
  data.data_in = input.data();
  data.data_out = output.data();
  data.input_frames = in_frames;
  data.output_frames = out_frames;
  // The stream is never marked as ended, so the converter keeps its filter history across calls.
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  if (const int rc = src_process(state_, &data); rc != 0) {
    return std::unexpected(conversion_error(rc));
  }
  // Frame counts are turned back into sample counts for the caller's spans.
  return std::pair{static_cast<std::size_t>(data.input_frames_used) * channels_,
                   static_cast<std::size_t>(data.output_frames_gen) * channels_};
}

// In mono, fill_ starts at kFramesPerBlock so mono samples land in the block's second half, where
// complete_block can spread them forward in place.
IngressResampler::IngressResampler(std::uint32_t sample_rate, bool stereo)
    : resampler_(sample_rate, block::kSampleRate, stereo),
      fill_(stereo ? 0 : block::kFramesPerBlock),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  ruvo_common::log::debug(kTarget, "creating ingress resampler with {} Hz (stereo: {})",
                          sample_rate, stereo);
}

// Always returns a block. The optional only lets step return it directly.
std::optional<block::Block> IngressResampler::complete_block() {
  auto samples = block_.samples();
  if (!stereo_) {
    // Front to back: sample 960 + i is read before positions 2i and 2i + 1 overwrite it.
    for (std::size_t i = 0; i < block::kFramesPerBlock; ++i) {
      const float v = samples[block::kFramesPerBlock + i] * kMonoSpread;
      samples[2 * i] = v;
      samples[2 * i + 1] = v;
    }
  }
  // Resets the write position for the next block. The exchange hands out the finished block and
  // leaves an empty one in its place.
  fill_ = stereo_ ? 0 : block::kFramesPerBlock;
  return std::exchange(block_, block::Block());
}

// Advances input past what was consumed and returns at most one block per call, so a caller with
// more input calls again. A conversion error ends the call with no block and input not advanced.
std::optional<block::Block> IngressResampler::step(std::span<const float>& input) {
  if (input.empty()) return std::nullopt;
  // half_frame_ holds the first sample of a stereo frame that the previous call ended inside. It
  // is joined with the first new sample into one frame.
  if (half_frame_) {
    const float frame[2] = {*half_frame_, input[0]};
    auto r = resampler_.process(frame, block_.samples().subspan(fill_));
    if (!r) return std::nullopt;
    fill_ += r->second;
    // Only when the converter took both samples is the half frame dropped and the new sample
    // counted as used; otherwise the pair is tried again next call.
    if (r->first == 2) {
      half_frame_.reset();
      input = input.subspan(1);
    }
    if (fill_ == block::kSamplesPerBlock) return complete_block();
    if (half_frame_ || input.empty()) return std::nullopt;
  }
  // The converter takes about as much input as the block has room for; go on until the block
  // is full or the input is used up.
  for (;;) {
    auto r = resampler_.process(input, block_.samples().subspan(fill_));
    if (!r) return std::nullopt;
    input = input.subspan(r->first);
    fill_ += r->second;
    if (fill_ == block::kSamplesPerBlock) return complete_block();
    if (r->first == 0) break;  // only a stereo half frame (or nothing) is left
  }
  // In pass-through mode process copies single samples as well, so no half frame is needed there.
  if (input.size() == 1 && stereo_ && !resampler_.is_pass_through()) {
    half_frame_ = input[0];
    // The lone sample now lives in half_frame_, so input is reported as fully used.
    input = {};
  }
  return std::nullopt;
}

EgressResampler::EgressResampler(std::uint32_t sample_rate, bool stereo)
    : resampler_(block::kSampleRate, sample_rate, stereo),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  ruvo_common::log::debug(kTarget, "creating egress resampler with {} Hz (stereo: {})", sample_rate,
                          stereo);
}

// Requires remainder_ to hold a block. Returns the output samples written from its unread range.
std::expected<std::size_t, Error> EgressResampler::drain_remainder(std::span<float> output) {
  auto in = std::span<const float>(remainder_->samples())
                .subspan(remainder_start_, remainder_end_ - remainder_start_);
  auto r = resampler_.process(in, output);
  if (!r) return std::unexpected(std::move(r.error()));
  remainder_start_ += r->first;
  // Once the whole range has been taken, the block is released and later calls have no remainder.
  if (remainder_start_ >= remainder_end_) {
    remainder_.reset();
  } else if (r->first == 0 && r->second == 0) {
    // The converter took nothing and gave nothing: the request cannot progress.
    return std::unexpected(unfinished_error());
  }
  return r->second;
}

std::expected<std::size_t, Error> EgressResampler::convert_block(block::Block block,
                                                                 std::span<float> output) {
  // Timestamps are released before any sample of the block is overwritten.
  block.release_qos_timestamps();
  auto samples = block.samples();
  std::size_t count = block::kSamplesPerBlock;
  if (!stereo_) {
    // Folds front to back in place: frame i is written only after samples 2i and 2i + 1 are read,
    // and i ≤ 2i keeps unread samples intact. L = R = 0.5 gives (0.7071 + 0.7071)·0.5 = 0.7071.
    for (std::size_t i = 0; i < block::kFramesPerBlock; ++i) {
      samples[i] = (samples[2 * i] * kMonoMix + samples[2 * i + 1] * kMonoMix) * 0.5f;
    }
    count = block::kFramesPerBlock;
  }
  auto r = resampler_.process(std::span<const float>(samples.data(), count), output);
  if (!r) return std::unexpected(std::move(r.error()));
  // The unused tail is not copied. The block itself is kept with the unread range
  // [remainder_start_, remainder_end_).
  if (r->first < count) {
    remainder_start_ = r->first;
    remainder_end_ = count;
    remainder_ = std::move(block);
  }
  return r->second;
}

}  // namespace zef::audio::resampler
