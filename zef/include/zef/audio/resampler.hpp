// Sample-rate conversion between the application's PCM (its own rate, mono or interleaved
// stereo) and the engine's 48 kHz stereo blocks, with libsamplerate's medium sinc converter in
// streaming mode. Ingress turns application samples into whole blocks; egress turns blocks into
// exactly the number of application samples asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/error.hpp>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <zef/audio/block.hpp>

struct SRC_STATE_tag;

namespace zef::audio::resampler {

enum class ErrorKind {
  // libsamplerate refused a conversion; the text is the library's message for the code.
  Conversion,
  // The egress source yielded no block 100 times in a row.
  Unfinished,
  // The application rate is one the converter cannot take against 48 kHz.
  UnsupportedRate,
};
using Error = ruvo_common::BasicError<ErrorKind>;

Error conversion_error(int code);
// "pipeline processing failed to finish!"
Error unfinished_error();
// "unsupported sample rate {} Hz; must be 188 to 12288000 Hz"
Error unsupported_rate_error(std::uint32_t sample_rate);

// The rates the converter takes against 48 kHz: ratios within [1/256, 256], so 188 to
// 12,288,000 Hz. Creating a resampler for another rate succeeds, but it then converts
// nothing; owners that must not lose audio silently check the rate first.
[[nodiscard]] std::expected<void, Error> check_rate(std::uint32_t sample_rate);

// One streaming converter, or a pass-through when both rates are equal.
class Resampler {
 public:
  // Converts from `from_rate` to `to_rate`; one of them is normally 48,000.
  Resampler(std::uint32_t from_rate, std::uint32_t to_rate, bool stereo);
  ~Resampler();
  Resampler(Resampler&& other) noexcept;
  Resampler& operator=(Resampler&& other) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  bool is_pass_through() const { return state_ == nullptr; }
  std::size_t channels() const { return channels_; }

  // One conversion step; counts are samples (frames × channels): (used, written). The
  // converter works in whole frames and keeps its filter history between calls.
  [[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, Error> process(
      std::span<const float> input, std::span<float> output);

 private:
  SRC_STATE_tag* state_ = nullptr;
  std::size_t channels_;
  double ratio_ = 1.0;
};

class IngressResampler {
 public:
  IngressResampler(std::uint32_t sample_rate, bool stereo);

  // Converts from the front of `input` into the block being filled and advances `input` past
  // what it consumed. Returns the block once it is complete; nothing when the whole input
  // went in without completing one (or on a conversion error, which consumes nothing).
  // Drain an input by calling until it yields nothing.
  std::optional<block::Block> step(std::span<const float>& input);

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  std::optional<block::Block> complete_block();

  block::Block block_;
  Resampler resampler_;
  std::size_t fill_;
  std::uint32_t sample_rate_;
  bool stereo_;
  // A stereo converter takes whole frames only: the left sample of a frame split across two
  // pushes waits here for its right sample.
  std::optional<float> half_frame_;
};

// The blocks one ingress resampler makes from one input.
class IngressIterator {
 public:
  IngressIterator(IngressResampler& resampler, std::span<const float> input)
      : resampler_(resampler), input_(input) {}
  std::optional<block::Block> next() { return resampler_.step(input_); }
  std::span<const float> rest() const { return input_; }

 private:
  IngressResampler& resampler_;
  std::span<const float> input_;
};

template <class T>
struct is_block_source_result : std::false_type {};
template <class E>
struct is_block_source_result<std::expected<std::optional<block::Block>, E>> : std::true_type {
  using error_type = E;
};

class EgressResampler {
 public:
  static constexpr int kMaxEmptyFetches = 100;

  EgressResampler(std::uint32_t sample_rate, bool stereo);

  // Fills `output` completely with application samples converted from blocks that `source`
  // yields (a callable returning std::expected<std::optional<Block>, E>, with E constructible
  // from resampler::Error). Returns whether the output is silent: true only when every block
  // that contributed samples was silent.
  template <class Source>
  auto process(Source&& source, std::span<float> output)
      -> std::expected<bool,
                       typename is_block_source_result<std::invoke_result_t<Source&>>::error_type>;

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  // Converts the held remainder into `output`; returns the samples written.
  [[nodiscard]] std::expected<std::size_t, Error> drain_remainder(std::span<float> output);
  // Converts a fetched block into `output`, keeping what the converter did not take.
  [[nodiscard]] std::expected<std::size_t, Error> convert_block(block::Block block,
                                                                std::span<float> output);

  template <class Source>
  auto fill(Source& source, std::span<float> output, bool& silent)
      -> std::expected<void,
                       typename is_block_source_result<std::invoke_result_t<Source&>>::error_type>;

  Resampler resampler_;
  std::optional<block::Block> remainder_;
  std::size_t remainder_start_ = 0;
  std::size_t remainder_end_ = 0;
  std::uint32_t sample_rate_;
  bool last_silent_ = true;
  bool stereo_;
  // A stereo request of an odd length ends in the left half of a frame; its right half is the
  // first sample of the next request.
  std::optional<float> half_frame_;
  bool half_frame_silent_ = true;
};

template <class Source>
auto EgressResampler::fill(Source& source, std::span<float> output, bool& silent)
    -> std::expected<void,
                     typename is_block_source_result<std::invoke_result_t<Source&>>::error_type> {
  using E = typename is_block_source_result<std::invoke_result_t<Source&>>::error_type;
  while (!output.empty()) {
    if (remainder_) {
      auto written = drain_remainder(output);
      if (!written) return std::unexpected(E(std::move(written.error())));
      output = output.subspan(*written);
      silent = silent && last_silent_;
      continue;
    }
    std::optional<block::Block> fetched;
    for (int i = 0; i < kMaxEmptyFetches && !fetched; ++i) {
      auto r = source();
      if (!r) return std::unexpected(std::move(r.error()));
      fetched = std::move(*r);
    }
    if (!fetched) return std::unexpected(E(unfinished_error()));
    last_silent_ = fetched->silent();
    auto written = convert_block(std::move(*fetched), output);
    if (!written) return std::unexpected(E(std::move(written.error())));
    output = output.subspan(*written);
    silent = silent && last_silent_;
  }
  return {};
}

template <class Source>
auto EgressResampler::process(Source&& source, std::span<float> output)
    -> std::expected<bool,
                     typename is_block_source_result<std::invoke_result_t<Source&>>::error_type> {
  static_assert(std::is_constructible_v<
                typename is_block_source_result<std::invoke_result_t<Source&>>::error_type, Error>);
  bool silent = true;
  if (half_frame_ && !output.empty()) {
    output[0] = *half_frame_;
    half_frame_.reset();
    silent = half_frame_silent_;
    output = output.subspan(1);
  }
  const bool split_frame = stereo_ && !resampler_.is_pass_through() && output.size() % 2 == 1;
  if (auto r = fill(source, output.first(output.size() - (split_frame ? 1 : 0)), silent); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (split_frame) {
    float frame[2] = {0.0f, 0.0f};
    bool frame_silent = true;
    if (auto r = fill(source, std::span<float>(frame), frame_silent); !r) {
      return std::unexpected(std::move(r.error()));
    }
    output.back() = frame[0];
    half_frame_ = frame[1];
    half_frame_silent_ = frame_silent;
    silent = silent && frame_silent;
  }
  return silent;
}

}  // namespace zef::audio::resampler
