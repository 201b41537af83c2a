// The per-channel signal state of the noise suppressor: ERB band layout, Vorbis window,
// analysis of one hop into a spectrum and overlap-add synthesis back, the two normalised
// feature vectors the encoder reads, per-band gains and the post filter. It knows nothing of
// networks; the runner calls these operations once per hop.
//
// Spectra are freq_bins = fft_size/2 + 1 complex values (interleaved float pairs), bin 0 DC.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace deep_filter {

using Complex = std::complex<float>;

// Widths (in bins) of `nb_bands` ERB bands over fft_size/2 + 1 bins, lowest band first.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs);

class RealFft;

class DFState {
 public:
  // Requires hop_size * 2 <= fft_size (a fault otherwise). Norm states start empty.
  DFState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_bands,
          std::size_t min_nb_freqs);
  ~DFState();
  // A clone copies every buffer; it gets transform plans of its own (the FFT library keeps
  // scratch space inside its plans, so two streams must not share one).
  DFState(const DFState& other);
  DFState& operator=(const DFState& other);
  DFState(DFState&&) noexcept;
  DFState& operator=(DFState&&) noexcept;

  // Mean norm: a line from -60 dB down to -90 dB, one value per band.
  void init_mean_norm_state();
  // Unit norm: a line from 0.001 down to 0.0001, nb_df values.
  void init_unit_norm_state(std::size_t nb_df);
  // Forgets the signal: zero histories and transform buffers (norm states untouched).
  void reset_signal();

  // One value per ERB band: level in dB, mean-normalised with `alpha`, divided by 40.
  void feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> out);
  // The first out.size() bins, unit-normalised with `alpha`.
  void feat_spec(std::span<const Complex> spectrum, float alpha, std::span<Complex> out);
  // Scales each band's bins by its gain; bands beyond the gains stay unchanged.
  void apply_mask(std::span<Complex> spectrum, std::span<const float> gains) const;

  std::size_t sr() const { return sr_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t freq_bins() const { return freq_bins_; }
  float window_norm() const { return window_norm_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<std::size_t>& erb_widths() const { return erb_widths_; }
  const std::vector<float>& mean_norm_state() const { return mean_norm_state_; }
  const std::vector<float>& unit_norm_state() const { return unit_norm_state_; }

  friend void frame_analysis(std::span<const float> input, std::span<Complex> output,
                             DFState& state);
  friend void frame_synthesis(std::span<const Complex> input, std::span<float> output,
                              DFState& state);

 private:
  std::size_t sr_, fft_size_, hop_size_, freq_bins_;
  std::vector<float> window_;
  float window_norm_;
  std::vector<std::size_t> erb_widths_;
  std::vector<float> analysis_history_;
  std::vector<float> synthesis_overlap_;
  std::vector<float> fft_input_;
  std::vector<float> fft_output_;
  std::vector<float> mean_norm_state_;
  std::vector<float> unit_norm_state_;
  std::unique_ptr<RealFft> fft_;
};

// `input`: hop_size new samples; `output`: freq_bins bins. Updates the analysis history.
void frame_analysis(std::span<const float> input, std::span<Complex> output, DFState& state);
// `input`: freq_bins bins; `output`: hop_size samples. Updates the synthesis overlap.
void frame_synthesis(std::span<const Complex> input, std::span<float> output, DFState& state);
// Attenuates enhanced bins further the weaker they are against the noisy ones.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace deep_filter
