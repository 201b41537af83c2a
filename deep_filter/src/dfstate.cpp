/*
 * Turns one channel of audio into spectra and back, and derives the model's input features from
 * those spectra. DFState holds the window, the ERB band widths from erb_fb, the analysis and
 * synthesis histories, and two running normalisation states. frame_analysis and frame_synthesis
 * each advance their history by one hop, so each is called once per hop in stream order. feat_erb
 * and feat_spec update the normalisation states, which stay empty until init_mean_norm_state and
 * init_unit_norm_state fill them. apply_mask and post_filter scale spectrum bins in place.
 */
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deep_filter/dfstate.hpp>
#include <numbers>
#include <stdexcept>

namespace deep_filter {

// Spectra are handed to kissfft through reinterpret_cast, which relies on Complex having the same
// size as kiss_fft_cpx.
static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx));

// Unnormalised real transforms of one length, forward and inverse.
class RealFft {
 public:
  // Both plans are allocated up front. A null result from either is reported as std::bad_alloc;
  // kissfft also returns null for an odd length.
  explicit RealFft(std::size_t n)
      : n_(n),
        forward_(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
        inverse_(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr)) {
    if (forward_ == nullptr || inverse_ == nullptr) throw std::bad_alloc();
  }
  ~RealFft() {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  // Writes n/2+1 bins to out without scaling; frame_analysis applies the scale.
  void forward(const float* x, Complex* out) {
    kiss_fftr(forward_, x, reinterpret_cast<kiss_fft_cpx*>(out));
  }
  // Ignores the imaginary parts of the first and last bins.
  void inverse(const Complex* in, float* x) {
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(in), x);
  }

 private:
  std::size_t n_;
  kiss_fftr_cfg forward_;
  kiss_fftr_cfg inverse_;
};

// Splits the fft_size/2+1 bins into nb_bands bands whose upper edges lie at equal steps on the ERB
// scale from 0 Hz to Nyquist, each rounded to the nearest bin. A band narrower than min_nb_freqs
// is widened to that width, and the extra bins are carried and taken off the next band so later
// edges hold. For example, with min_nb_freqs 2, rounded edges 1 and 2 give width 1, widened to 2
// with carry 1; then 2-1-1=0, widened to 2 with carry 2.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs) {
  auto freq2erb = [](float hz) { return 9.265f * std::log1p(hz / (24.7f * 9.265f)); };
  auto erb2freq = [](float erb) { return 24.7f * 9.265f * (std::exp(erb / 9.265f) - 1.0f); };
  const float nyq = static_cast<float>(sr / 2);
  const float erb_high = freq2erb(nyq);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float step = erb_high / static_cast<float>(nb_bands);
  const auto min_nb = static_cast<std::int32_t>(min_nb_freqs);
  std::vector<std::size_t> widths(nb_bands, 0);
  std::int32_t prev = 0, carry = 0;
  for (std::size_t i = 1; i <= nb_bands; ++i) {
    const float upper = erb2freq(static_cast<float>(i) * step + 0.0f);
    const float fb = std::round(upper / freq_width);
    const auto edge = fb > 0 ? static_cast<std::int32_t>(fb) : 0;
    std::int32_t width = edge - prev - carry;
    if (width < min_nb) {
      carry = min_nb - width;
      width = min_nb;
    } else {
      carry = 0;
    }
    widths[i - 1] = static_cast<std::size_t>(std::max(width, 0));
    prev = edge;
  }
  if (!widths.empty()) {
    // Without carries the widths add up to the last edge, which is fft_size/2 for an even rate and
    // one short of freq_bins, so the last band takes the top bin.
    widths.back() += 1;  // the Nyquist bin
    const std::size_t freq_bins = fft_size / 2 + 1;
    std::size_t sum = 0;
    for (std::size_t w : widths) sum += w;
    // Carries or rounding can leave the total off; the last band absorbs the difference, clamped
    // at zero.
    if (sum != freq_bins) {
      const auto fixed = static_cast<std::int64_t>(widths.back()) +
                         static_cast<std::int64_t>(freq_bins) - static_cast<std::int64_t>(sum);
      widths.back() = static_cast<std::size_t>(std::max<std::int64_t>(fixed, 0));
    }
  }
  return widths;
}

// Throws std::logic_error unless hop_size is at most half of fft_size. The window is sin(pi/2 *
// sin^2(pi*(i+0.5)/fft_size)), the Vorbis window, whose squares at i and i+fft_size/2 add to 1.
DFState::DFState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_bands,
                 std::size_t min_nb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size), freq_bins_(fft_size / 2 + 1) {
  if (hop_size * 2 > fft_size) throw std::logic_error("assertion failed: hop_size * 2 <= fft_size");
  window_.resize(fft_size);
  const double half = static_cast<double>(fft_size) / 2.0;
  for (std::size_t i = 0; i < fft_size; ++i) {
    const double s = std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / half);
    window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  // Scale applied to every analysis bin, 2*hop_size/fft_size^2. For example, fft_size 960 and
  // hop_size 480 give 960/921600 = 1/960.
  window_norm_ =
      1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
  erb_widths_ = erb_fb(sr, fft_size, nb_bands, min_nb_freqs);
  // Both histories hold fft_size - hop_size samples, the overlap between consecutive frames.
  analysis_history_.assign(fft_size - hop_size, 0.0f);
  synthesis_overlap_.assign(fft_size - hop_size, 0.0f);
  fft_input_.assign(fft_size, 0.0f);
  fft_output_.assign(fft_size, 0.0f);
  fft_ = std::make_unique<RealFft>(fft_size);
}

DFState::~DFState() = default;
DFState::DFState(DFState&&) noexcept = default;
DFState& DFState::operator=(DFState&&) noexcept = default;

// Copies every field, but RealFft cannot be copied, so the copy allocates a fresh plan of the same
// length.
DFState::DFState(const DFState& o)
    : sr_(o.sr_),
      fft_size_(o.fft_size_),
      hop_size_(o.hop_size_),
      freq_bins_(o.freq_bins_),
      window_(o.window_),
      window_norm_(o.window_norm_),
      erb_widths_(o.erb_widths_),
      analysis_history_(o.analysis_history_),
      synthesis_overlap_(o.synthesis_overlap_),
      fft_input_(o.fft_input_),
      fft_output_(o.fft_output_),
      mean_norm_state_(o.mean_norm_state_),
      unit_norm_state_(o.unit_norm_state_),
      fft_(std::make_unique<RealFft>(o.fft_size_)) {}

// Builds the full copy before touching *this, so a failed plan allocation leaves *this as it was;
// the temporary is then moved in.
DFState& DFState::operator=(const DFState& o) {
  if (this != &o) *this = DFState(o);
  return *this;
}

// Starts the running band means on a line from -60 dB in the lowest band to -90 dB in the highest.
// With 32 bands the step is 30/31 dB; a single band gets only -60.
void DFState::init_mean_norm_state() {
  const std::size_t n = erb_widths_.size();
  mean_norm_state_.resize(n);
  const float step = n > 1 ? 30.0f / static_cast<float>(n - 1) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) mean_norm_state_[i] = -60.0f - static_cast<float>(i) * step;
}

// Starts the running magnitudes on a line from 0.001 at bin 0 down to 0.0001 at bin nb_df-1.
void DFState::init_unit_norm_state(std::size_t nb_df) {
  unit_norm_state_.resize(nb_df);
  const float step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.0f;
  for (std::size_t k = 0; k < nb_df; ++k)
    unit_norm_state_[k] = 0.001f - static_cast<float>(k) * step;
}

// Clears only the signal buffers; the normalisation states, window and band widths keep their
// values.
void DFState::reset_signal() {
  std::fill(analysis_history_.begin(), analysis_history_.end(), 0.0f);
  std::fill(synthesis_overlap_.begin(), synthesis_overlap_.end(), 0.0f);
  std::fill(fft_input_.begin(), fft_input_.end(), 0.0f);
  std::fill(fft_output_.begin(), fft_output_.end(), 0.0f);
}

// Averages |X|^2 over each band's bins, takes 10*log10 with a 1e-10 floor, updates the running
// mean of each band and returns (dB - mean)/40. For example, alpha 0.99, a mean of -60 and a band
// power of 1e-4 (-40 dB) move the mean to -59.8 and give 0.495. spectrum must hold at least the
// summed widths of the bands used.
void DFState::feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::size_t bin = 0;
  const std::size_t bands = std::min(erb_widths_.size(), out.size());
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t w = erb_widths_[b];
    // A zero-width band keeps 0 power, which the log step turns into -100 dB.
    if (w == 0) continue;
    const float k = 1.0f / static_cast<float>(w);
    float sum = 0.0f;
    for (std::size_t j = 0; j < w; ++j) sum += std::norm(spectrum[bin + j]) * k;
    out[b] = sum;
    bin += w;
  }
  for (float& v : out) v = 10.0f * std::log10(v + 1e-10f);
  const std::size_t n = std::min(mean_norm_state_.size(), out.size());
  for (std::size_t b = 0; b < n; ++b) {
    // The mean is updated before it is used, so the current frame counts with weight 1-alpha.
    mean_norm_state_[b] = mean_norm_state_[b] * alpha + out[b] * (1.0f - alpha);
    out[b] = (out[b] - mean_norm_state_[b]) / 40.0f;
  }
}

void DFState::feat_spec(std::span<const Complex> spectrum, float alpha, std::span<Complex> out) {
  std::copy_n(spectrum.begin(), out.size(), out.begin());
  const std::size_t n = std::min(unit_norm_state_.size(), out.size());
  for (std::size_t k = 0; k < n; ++k) {
    unit_norm_state_[k] =
        unit_norm_state_[k] * alpha + std::hypot(out[k].real(), out[k].imag()) * (1.0f - alpha);
    const float d = std::sqrt(unit_norm_state_[k]);
    out[k] = Complex(out[k].real() / d, out[k].imag() / d);
  }
}

// Multiplies every bin of band b by gains[b], walking the bands in the same order as feat_erb;
// bins past the last band covered by gains keep their values.
void DFState::apply_mask(std::span<Complex> spectrum, std::span<const float> gains) const {
  std::size_t bin = 0;
  const std::size_t bands = std::min(erb_widths_.size(), gains.size());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t j = 0; j < erb_widths_[b]; ++j) spectrum[bin + j] *= gains[b];
    bin += erb_widths_[b];
  }
}

// Each frame is the last fft_size - hop_size input samples followed by the new hop, multiplied by
// the window, transformed and scaled by window_norm_. input needs hop_size samples and output
// needs freq_bins bins; the history keeps the samples unwindowed.
void frame_analysis(std::span<const float> input, std::span<Complex> output, DFState& s) {
  const std::size_t keep = s.fft_size_ - s.hop_size_;
  float* in = s.fft_input_.data();
  for (std::size_t i = 0; i < keep; ++i) in[i] = s.analysis_history_[i] * s.window_[i];
  for (std::size_t j = 0; j < s.hop_size_; ++j) in[keep + j] = input[j] * s.window_[keep + j];
  // When the history is exactly one hop long, the copy below replaces all of it, so the shift is
  // skipped.
  if (keep > s.hop_size_)
    std::rotate(s.analysis_history_.begin(),
                s.analysis_history_.begin() + static_cast<std::ptrdiff_t>(s.hop_size_),
                s.analysis_history_.end());
  std::copy_n(input.begin(), s.hop_size_,
              s.analysis_history_.end() - static_cast<std::ptrdiff_t>(s.hop_size_));
  s.fft_->forward(in, output.data());
  for (std::size_t k = 0; k < s.freq_bins_; ++k) output[k] *= s.window_norm_;
}

// Inverts and windows the frame, then returns its first hop_size samples added to the stored
// overlap, and adds the rest of the frame into the overlap after shifting it by one hop. For
// example, with fft_size 8 and hop_size 2, the overlap of 6 is shifted left by 2, x[2..6) is added
// to its first 4 slots and x[6..8) fills the last 2.
void frame_synthesis(std::span<const Complex> input, std::span<float> output, DFState& s) {
  float* x = s.fft_output_.data();
  s.fft_->inverse(input.data(), x);
  for (std::size_t i = 0; i < s.fft_size_; ++i) x[i] *= s.window_[i];
  const std::size_t n = std::min({s.hop_size_, output.size(), s.synthesis_overlap_.size()});
  for (std::size_t i = 0; i < n; ++i) output[i] = x[i] + s.synthesis_overlap_[i];
  const std::size_t len = s.synthesis_overlap_.size();
  // split is zero when the overlap is exactly one hop; the overlap is then simply replaced by the
  // frame's second half.
  const std::size_t split = len > s.hop_size_ ? len - s.hop_size_ : 0;
  if (split > 0) {
    std::rotate(s.synthesis_overlap_.begin(),
                s.synthesis_overlap_.begin() + static_cast<std::ptrdiff_t>(s.hop_size_),
                s.synthesis_overlap_.end());
    for (std::size_t i = 0; i < split; ++i) s.synthesis_overlap_[i] += x[s.hop_size_ + i];
  }
  for (std::size_t j = split; j < len; ++j) s.synthesis_overlap_[j] = x[s.hop_size_ + j];
}

// For each bin, takes g = |enhanced|/|noisy| clamped to [1e-12, 1] and scales enhanced by
// (1+beta)/(1+beta/sin^2(pi*g/2)). The factor is 1 at g = 1 and smaller for lower g. For example,
// beta 0.02 and g 0.5 give ratio^2 = 2 and a factor of 1.02/1.04, about 0.981.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  constexpr float eps = 1e-12f;
  const float pi = std::numbers::pi_v<float>;
  const std::size_t n = std::min(noisy.size(), enhanced.size());
  for (std::size_t k = 0; k < n; ++k) {
    const float nm = std::hypot(noisy[k].real(), noisy[k].imag());
    const float em = std::hypot(enhanced[k].real(), enhanced[k].imag());
    const float g = std::clamp(em / (nm + eps), eps, 1.0f);
    const float g_sin = g * std::sin(g * pi / 2.0f);
    const float ratio = g / g_sin;
    const float pf = (1.0f + beta) / (1.0f + beta * ratio * ratio);
    enhanced[k] *= pf;
  }
}

}  // namespace deep_filter
