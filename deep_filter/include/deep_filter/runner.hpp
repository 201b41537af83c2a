// DfRunner: the streaming noise-suppression model on a stream of hops. It owns the three
// compiled networks with their run states, one signal state per channel, the queues of past
// spectra (the model's lookahead and the deep filter's taps), the working buffers, and the
// settings from the archive and from the caller. Copying a runner gives an independent clone
// that shares the compiled plans.
#pragma once

#include <cstddef>
#include <deep_filter/dfstate.hpp>
#include <deep_filter/error.hpp>
#include <deep_filter/nnef/plan.hpp>
#include <deep_filter/params.hpp>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace deep_filter {

struct DfRunParams {
  std::size_t n_ch = 1;
  bool post_filter_enabled = false;
  float post_filter_beta = 0.02f;
  float atten_lim_db = 100.0f;  // its absolute value counts; 100 and above: no limit
  float min_lsnr_db = -10.0f;
  float max_lsnr_erb_db = 30.0f;
  float max_lsnr_df_db = 20.0f;
  ReduceMask reduce_mask = ReduceMask::MEAN;
};

// The normalisation factor for a time constant `tau` in seconds, rounded to the fewest
// decimals (3 or more) that keep it below 1.
float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau);

class DfRunner {
 public:
  // Samples beyond this magnitude (6 dB above full scale) are clipped to it before analysis;
  // not-a-number samples are analysed as 0.
  static constexpr float kInputLimit = 2.0f;

  // Checks the archive and the request, loads and compiles the networks.
  [[nodiscard]] static std::expected<DfRunner, Error> create(DfParams params,
                                                             const DfRunParams& run);

  // Refills the queues with zero spectra and sizes the per-channel parts for n_ch.
  [[nodiscard]] std::expected<void, Error> init();
  // Forgets all signal history and network state; settings and the limit stay.
  [[nodiscard]] std::expected<void, Error> reset();
  // |db| >= 100 (or not a number): no limit; |db| < 0.01: pass the input through.
  void set_atten_lim(float db);

  // One hop: `noisy` and `enhanced` hold n_ch rows of hop_size samples, row after row; the
  // analysis limits the samples to kInputLimit. Returns the model's local SNR estimate in dB.
  [[nodiscard]] std::expected<float, Error> process(std::span<const float> noisy,
                                                    std::span<float> enhanced);

  struct RawOutput {
    float lsnr = 0;
    std::optional<std::span<const float>> gains;  // [rows, nb_erb]
    std::size_t gain_rows = 0;
    std::optional<std::span<const float>> coefs;  // [n_ch, nb_df, df_order, 2]
  };
  // The model step on the spectrum in spec_buf.
  [[nodiscard]] std::expected<RawOutput, Error> process_raw();

  // Settings, readable.
  std::size_t sr = 0, fft_size = 0, hop_size = 0, nb_erb = 0, min_nb_erb_freqs = 0, nb_df = 0,
              df_order = 0, conv_lookahead = 0, df_lookahead = 0, lookahead = 0, n_ch = 0,
              freq_bins = 0, silent_hops = 0;
  float post_filter_beta = 0, norm_alpha = 0, min_lsnr_db = 0, max_lsnr_erb_db = 0,
        max_lsnr_df_db = 0;
  bool post_filter_enabled = false;
  ReduceMask reduce_mask = ReduceMask::NONE;
  std::optional<float> atten_lim;

  std::size_t enhanced_history_len() const { return enhanced_history_.size(); }
  std::size_t noisy_history_len() const { return noisy_history_.size(); }
  std::size_t channel_states_len() const { return channel_states_.size(); }

 private:
  DfRunner() = default;

  std::optional<nnef::RunState> enc_, erb_dec_, df_dec_;
  std::vector<float> limited_input_;  // [n_ch, hop_size]: the hop as analysed
  std::vector<float> spec_buf_;       // [n_ch, freq_bins, 2]
  std::vector<float> feat_erb_buf_;   // [n_ch, nb_erb]
  std::vector<float> feat_spec_buf_;  // [n_ch, nb_df, 2]
  std::vector<float> zero_mask_;      // [n_ch, nb_erb]
  std::vector<DFState> channel_states_;
  std::vector<std::vector<float>> enhanced_history_;  // oldest first
  std::vector<std::vector<float>> noisy_history_;     // oldest first
};

}  // namespace deep_filter
