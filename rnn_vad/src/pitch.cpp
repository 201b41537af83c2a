/*
 * Estimates a pitch period and gain from a buffer of samples. The signal is halved in rate and
 * whitened with a 4th-order LPC filter. A coarse quarter-rate search yields two candidates, which
 * a half-rate search refines. Shorter submultiples of the period are then tested against a
 * threshold that is eased when they continue the previous frame's period. PitchFinder keeps
 * last_period_ and last_gain_ between calls, so frames must be given in order, and half_, target_,
 * ref_ and xcorr_ are scratch buffers that are reused every call. pitch_xcorr correlates x against
 * y shifted by each lag below max_pitch.
 */
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <rnn_vad/pitch.hpp>

namespace rnn_vad::pitch {

namespace {

constexpr std::size_t kHalfLen = 864;        // 1,728 / 2
constexpr std::size_t kHalfMaxPeriod = 384;  // 768 / 2
constexpr std::size_t kHalfFrame = 480;      // 960 / 2
constexpr std::size_t kCoarseLags = 147;     // (768 - 3 * 60) / 4
constexpr std::size_t kFineLags = 294;       // (768 - 3 * 60) / 2
constexpr std::size_t kMinPeriod = 60;
// For divisor k the second lag tested is kSecondCheck[k] / k times t0; entries 0 and 1 are never
// read because k starts at 2.
constexpr std::array<int, 16> kSecondCheck = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

float inner(const float* x, const float* y, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// The two lags with the best normalised correlation c^2 / energy (ties keep the earlier lag).
std::array<std::size_t, 2> find_best_pitch(std::span<const float> c, const float* r, std::size_t n,
                                           std::size_t lags) {
  // syy is the energy of the reference window r[i..i+n) plus 1, so a denominator is never zero; it
  // slides by one sample per lag.
  float syy = 1;
  for (std::size_t j = 0; j < n; ++j) syy += r[j] * r[j];
  std::array<std::size_t, 2> best = {0, 1};
  std::array<float, 2> num = {-1, -1};
  std::array<float, 2> den = {0, 0};
  for (std::size_t i = 0; i < lags; ++i) {
    // Only positive correlations compete; if there are none, the initial pair {0, 1} is returned.
    if (c[i] > 0) {
      const float v = c[i] * c[i];
      // The ratios are compared by cross-multiplying to avoid a division; num starts at -1, so the
      // first positive lag always enters.
      if (v * den[1] > num[1] * syy) {
        if (v * den[0] > num[0] * syy) {
          num[1] = num[0];
          den[1] = den[0];
          best[1] = best[0];
          num[0] = v;
          den[0] = syy;
          best[0] = i;
        } else {
          num[1] = v;
          den[1] = syy;
          best[1] = i;
        }
      }
    }
    if (i + 1 < lags) {
      syy += r[i + n] * r[i + n] - r[i] * r[i];
      // The clamp stops rounding drift in the running sum from driving the energy below the
      // starting floor.
      if (syy < 1) syy = 1;
    }
  }
  return best;
}

// The 1 under the root keeps the result finite when either energy is zero.
float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

}  // namespace

void pitch_xcorr(std::span<const float> x, std::span<const float> y, std::span<float> xcorr,
                 std::size_t max_pitch) {
  const std::size_t n = x.size();
  // The last lag reads y[max_pitch - 1 .. max_pitch - 2 + n], so y needs n + max_pitch - 1
  // samples.
  assert(y.size() + 1 >= n + max_pitch && xcorr.size() >= max_pitch);
  std::size_t i = 0;
  // Four lags share each load of x[j]. The scalar loop then handles the rest; for example 147 lags
  // run 36 groups of four plus 3 single lags.
  for (; i + 4 <= max_pitch; i += 4) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const float xj = x[j];
      s0 += xj * y[i + j];
      s1 += xj * y[i + j + 1];
      s2 += xj * y[i + j + 2];
      s3 += xj * y[i + j + 3];
    }
    xcorr[i] = s0;
    xcorr[i + 1] = s1;
    xcorr[i + 2] = s2;
    xcorr[i + 3] = s3;
  }
  for (; i < max_pitch; ++i) xcorr[i] = inner(x.data(), y.data() + i, n);
}

PitchFinder::Result PitchFinder::process(std::span<const float> x) {
  assert(x.size() == 2 * kHalfLen);
  float* h = half_.data();

  // 1. Half-rate signal.
  h[0] = 0.5f * (0.5f * x[1] + x[0]);
  // Applies a [0.25, 0.5, 0.25] smoothing and then keeps every second sample; sample 0 has no left
  // neighbour, so it uses x[1] alone.
  for (std::size_t i = 1; i < kHalfLen; ++i)
    h[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);

  // 2. Autocorrelation with a lag window and a noise floor.
  std::array<float, 5> ac{};
  for (std::size_t k = 0; k < 5; ++k) {
    float sum = 0;
    for (std::size_t i = 0; i + k < kHalfLen; ++i) sum += h[i] * h[i + k];
    ac[k] = sum;
  }
  // Raising lag 0 adds a small noise floor, and lag k loses the fraction (0.008k)^2: lag 4 loses
  // about 0.1%.
  ac[0] *= 1.0001f;
  for (std::size_t k = 1; k < 5; ++k) {
    const float f = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * f * f;
  }

  // 3. Levinson-Durbin, 4th order.
  std::array<float, 4> lpc{};
  // For an all-zero signal the coefficients stay zero, and only the fixed 0.8 tap below remains.
  if (ac[0] != 0) {
    float error = ac[0];
    for (std::size_t i = 0; i < 4; ++i) {
      float rr = ac[i + 1];
      for (std::size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
      // r is the reflection coefficient. The earlier coefficients are updated in mirrored pairs,
      // and a middle one pairs with itself and gets the same value twice.
      const float r = -rr / error;
      lpc[i] = r;
      for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
        const float a = lpc[j], b = lpc[i - 1 - j];
        lpc[j] = a + r * b;
        lpc[i - 1 - j] = b + r * a;
      }
      error = error - r * r * error;
      // The loop stops once the prediction error is below 0.1% of the energy; the coefficients not
      // yet reached stay zero.
      if (error < 0.001f * ac[0]) break;
    }
  }
  // 4. Bandwidth expansion.
  float g = 1.0f;
  // Coefficient k (from 0) is scaled by 0.9^(k+1): 0.9, 0.81, 0.729 and 0.6561.
  for (float& c : lpc) {
    g *= 0.9f;
    c *= g;
  }
  // 5. Whitening FIR in place over the unfiltered past.
  const float c1 = 0.8f;
  // These are the taps of the LPC filter multiplied by (1 + 0.8 z^-1), merged into one 5-tap FIR.
  const std::array<float, 5> tap = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1],
                                    lpc[3] + c1 * lpc[2], c1 * lpc[3]};
  std::array<float, 5> mem{};
  // mem holds the previous five unfiltered inputs, so writing back into h is safe: no filtered
  // value is ever read again.
  for (std::size_t i = 0; i < kHalfLen; ++i) {
    const float in = h[i];
    float sum = in;
    for (std::size_t k = 0; k < 5; ++k) sum += tap[k] * mem[k];
    for (std::size_t k = 4; k > 0; --k) mem[k] = mem[k - 1];
    mem[0] = in;
    h[i] = sum;
  }

  // 6. Coarse search at quarter rate.
  for (std::size_t j = 0; j < target_.size(); ++j) target_[j] = h[kHalfMaxPeriod + 2 * j];
  for (std::size_t j = 0; j < 387; ++j) ref_[j] = h[2 * j];
  pitch_xcorr(target_, std::span<const float>(ref_).first(387), xcorr_, kCoarseLags);
  // Coarse lags count quarter-rate samples from the start of the buffer, so a larger lag means a
  // shorter period.
  const auto coarse = find_best_pitch(xcorr_, ref_.data(), target_.size(), kCoarseLags);

  // 7. Fine search at half rate near twice either coarse candidate.
  for (std::size_t i = 0; i < kFineLags; ++i) {
    xcorr_[i] = 0;
    const auto near = [&](std::size_t lag) {
      const long d = static_cast<long>(i) - 2 * static_cast<long>(lag);
      return std::labs(d) <= 2;
    };
    if (!near(coarse[0]) && !near(coarse[1])) continue;
    const float sum = inner(h + kHalfMaxPeriod, h + i, kHalfFrame);
    xcorr_[i] = sum > -1.0f ? sum : -1.0f;
  }
  const auto fine = find_best_pitch(xcorr_, h, kHalfFrame, kFineLags);
  const std::size_t b = fine[0];

  // 8. Pseudo-interpolation.
  int offset = 0;
  // Interpolation needs both neighbours, so the first and last lags are taken as they are.
  if (b > 0 && b < kFineLags - 1) {
    const float a = xcorr_[b - 1], m = xcorr_[b], n = xcorr_[b + 1];
    // Moves half a step toward a neighbour that is nearly as high as the peak: with a = 0, m = 10
    // and n = 8, since 8 > 7, offset is 1.
    if (n - a > 0.7f * (m - a)) {
      offset = 1;
    } else if (a - n > 0.7f * (m - n)) {
      offset = -1;
    }
  }
  // p is the full-rate lag, and subtracting it from 768 turns the lag from the buffer start into a
  // period in full-rate samples.
  const long p = 2 * static_cast<long>(b) - offset;
  long t0 = 2 * static_cast<long>(kHalfMaxPeriod) - p;  // 768 - p

  // 9. Doubling check at half rate; y[-i] is h[384 - i].
  const float* y = h + kHalfMaxPeriod;
  const long n_half = static_cast<long>(kHalfFrame);
  // Converts to half rate and caps the period at 383 so that y[-t0] stays inside h.
  t0 /= 2;
  if (t0 >= static_cast<long>(kHalfMaxPeriod)) t0 = kHalfMaxPeriod - 1;
  const long prev = static_cast<long>(last_period_) / 2;
  float xx = 0, xy = 0;
  for (long i = 0; i < n_half; ++i) {
    xx += y[i] * y[i];
    xy += y[i] * y[i - t0];
  }
  float* energy = ref_.data();  // reused: 385 values
  energy[0] = xx;
  float s = xx;
  // energy[i] is the energy of y[-i .. 480 - i): each step adds the sample entering at the front
  // and drops the one leaving at the back, clamped at 0 against rounding.
  for (long i = 1; i <= static_cast<long>(kHalfMaxPeriod); ++i) {
    s = s + y[-i] * y[-i] - y[n_half - i] * y[n_half - i];
    energy[i] = s > 0 ? s : 0;
  }
  const float g0 = pitch_gain(xy, xx, energy[t0]);
  long best_t = t0;
  float best_xy = xy, best_yy = energy[t0], best_g = g0;
  // Tests t0 / k rounded to the nearest integer: with t0 = 200 and k = 3, t1 = 403 / 6 = 67. For k
  // = 2, t1b is t0 + t1 unless that exceeds 384; otherwise t1b is the kSecondCheck multiple, which
  // for k = 3 gives t1b = 200.
  for (long k = 2; k <= 15; ++k) {
    const long t1 = (2 * t0 + k) / (2 * k);
    if (t1 < static_cast<long>(kMinPeriod / 2)) break;
    long t1b;
    if (k == 2) {
      t1b = t0 + t1 > static_cast<long>(kHalfMaxPeriod) ? t0 : t0 + t1;
    } else {
      t1b = (2 * kSecondCheck[static_cast<std::size_t>(k)] * t0 + k) / (2 * k);
    }
    float xy1 = 0, xy2 = 0;
    for (long i = 0; i < n_half; ++i) {
      xy1 += y[i] * y[i - t1];
      xy2 += y[i] * y[i - t1b];
    }
    const float cxy = 0.5f * (xy1 + xy2);
    const float cyy = 0.5f * (energy[t1] + energy[t1b]);
    const float g1 = pitch_gain(cxy, xx, cyy);
    float cont = 0;
    const long dist = std::labs(t1 - prev);
    // A candidate within 1 of the previous period lowers the threshold by the last gain, and one
    // within 2 lowers it by half that, but only while 5k^2 < t0.
    if (dist <= 1) {
      cont = last_gain_;
    } else if (dist <= 2 && 5 * k * k < t0) {
      cont = 0.5f * last_gain_;
    }
    float thresh = std::max(0.3f, 0.7f * g0 - cont);
    // Periods below 90 half-rate samples must pass a stricter threshold.
    if (t1 < 3 * static_cast<long>(kMinPeriod / 2)) thresh = std::max(0.4f, 0.85f * g0 - cont);
    // k rises, so t1 shrinks; the last candidate accepted, which is the shortest period, wins.
    if (g1 > thresh) {
      best_xy = cxy;
      best_yy = cyy;
      best_t = t1;
      best_g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  // The gain is the correlation over the energy plus 1, set to 1 when the energy does not exceed
  // the correlation, and never more than best_g.
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  if (gain > best_g) gain = best_g;
  std::array<float, 3> c3{};
  // Correlations at best_t - 1, best_t and best_t + 1 feed the same three-point rule as step 8
  // before doubling back to full rate.
  for (long k = 0; k < 3; ++k) {
    float sum = 0;
    for (long i = 0; i < n_half; ++i) sum += y[i] * y[i - (best_t + k - 1)];
    c3[static_cast<std::size_t>(k)] = sum;
  }
  int off = 0;
  if (c3[2] - c3[0] > 0.7f * (c3[1] - c3[0])) {
    off = 1;
  } else if (c3[0] - c3[2] > 0.7f * (c3[1] - c3[2])) {
    off = -1;
  }
  long period = 2 * best_t + off;
  if (period < static_cast<long>(kMinPeriod)) period = kMinPeriod;

  // Stored for the continuity test on the next call.
  last_period_ = static_cast<std::size_t>(period);
  last_gain_ = gain;
  return Result{last_period_, gain};
}

}  // namespace rnn_vad::pitch
