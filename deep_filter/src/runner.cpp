/*
 * Runs a three-network speech enhancer one hop at a time. create() checks the config and the
 * compiled networks against each other, copies the run settings and calls init(), which sizes
 * every buffer. For each hop, process() analyses each channel into spec_buf_ and queues the
 * spectrum in two histories. It then calls process_raw() for the encoder's local SNR, band gains
 * and filter taps. Gains go onto a delayed spectrum, taps onto the lowest bins, then come
 * post-filtering and mixing with the noisy spectrum, and synthesis writes the output. reset()
 * clears signal, normalisation and network state while keeping the compiled plans.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deep_filter/log.hpp>
#include <deep_filter/runner.hpp>
#include <limits>
#include <string>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace deep_filter {

namespace {

constexpr std::string_view kEngineVersionKey = "engine_version";

#if defined(__SSE__)
// Sets flush-to-zero and denormals-are-zero for the scope and restores the caller's mode:
// decaying recurrent states and filter memories would otherwise slow the model down on quiet
// input. MXCSR is per thread, so the caller's later float results are not affected.
class DenormalsAreZero {
 public:
  // saved_ gets its value from its member initialiser before this body runs, so the mode it keeps
  // is the caller's.
  DenormalsAreZero() { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
  ~DenormalsAreZero() { _mm_setcsr(saved_); }
  DenormalsAreZero(const DenormalsAreZero&) = delete;
  DenormalsAreZero& operator=(const DenormalsAreZero&) = delete;

 private:
  unsigned saved_ = _mm_getcsr();
};
#else
// Without SSE there is no mode to change, so the guard does nothing.
struct DenormalsAreZero {};
#endif

// Accepts an optional '+' followed only by decimal digits, with no sign, spaces or empty remainder
// allowed.
[[nodiscard]] std::expected<std::uint64_t, Error> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(Error("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(Error("invalid digit found in string"));
    // The check is done before each step, so v * 10 + digit never wraps. 18446744073709551615
    // parses, and one more digit is rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10)
      return std::unexpected(Error("number too large to fit in target type"));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Accumulates the magnitude in 64 bits and negates it at the end.
[[nodiscard]] std::expected<std::int32_t, Error> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(Error("cannot parse integer from empty string"));
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(Error("invalid digit found in string"));
    v = v * 10 + (c - '0');
    // Allowing a magnitude of exactly 2^31 lets -2147483648 through, while +2147483648 is rejected
    // further down after the sign is known.
    if (v > std::int64_t{1} << 31)
      return std::unexpected(Error(negative ? "number too small to fit in target type"
                                            : "number too large to fit in target type"));
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(Error("number too large to fit in target type"));
  return static_cast<std::int32_t>(v);
}

// from_chars does not accept a leading '+', hence the strip. The whole string must be consumed, so
// "1.5x" fails.
[[nodiscard]] std::expected<float, Error> parse_f32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return std::unexpected(Error("invalid float literal"));
  return v;
}

Error missing(std::string_view section, std::string_view key) {
  return Error(fmt::format("config.ini has no key '{}' in section [{}]", key, section));
}

// Views interleaved re/im floats as complex values. An odd trailing float is dropped by the
// halving.
std::span<Complex> as_complex(std::span<float> v) {
  return {reinterpret_cast<Complex*>(v.data()), v.size() / 2};
}
std::span<const Complex> as_complex(std::span<const float> v) {
  return {reinterpret_cast<const Complex*>(v.data()), v.size() / 2};
}

// Linear search that returns the index of the first tensor with that name.
std::optional<std::size_t> find(const std::vector<nnef::TensorInfo>& list, std::string_view n) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == n) return i;
  return std::nullopt;
}

// The attenuation limit for a value in dB: none, pass-through (1.0) or 10^(-|db|/20).
std::optional<float> atten_lim_for(float db) {
  const float x = std::abs(db);
  if (std::isnan(x) || x >= 100.0f) return std::nullopt;  // NaN: no limit rather than NaN audio
  if (x < 0.01f) return 1.0f;
  // For example, 6 dB gives 10^(-0.3) ≈ 0.501, and 20 dB gives 0.1. The sign of db is ignored.
  return std::pow(10.0f, -x / 20.0f);
}

}  // namespace

// Computes the per-hop decay exp(-hop_size/sr/tau), then rounds it to the fewest decimals, from 3
// to 9, that still leave it below 1. For sr 48000, hop 480 and tau 1, a = exp(-0.01) ≈ 0.99005,
// which rounds to 0.990 at 3 decimals. A long tau such as 1000 gives a ≈ 0.99999, which rounds to
// 1.0 at 3 and 4 decimals and is returned as 0.99999 at 5.
float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau) {
  const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
  const float a = std::exp(-dt / tau);
  // Past 9 decimals single precision has nothing left to round: a time constant that long
  // gets the largest factor below 1, so the running means still move.
  std::int64_t scale = 1000;
  for (int p = 3; p <= 9; ++p, scale *= 10) {
    const float s = static_cast<float>(scale);
    const float r = std::round(a * s) / s;
    if (r < 1.0f) return r;
  }
  return std::nextafter(1.0f, 0.0f);
}

// Checks run in a fixed order and the first failure is returned as an error. The order is:
// sections, archive kind, [opl] settings against the run, compiling the networks, sizes,
// normalisation, model type and tensor shapes. The run settings are copied only after every check
// passes.
std::expected<DfRunner, Error> DfRunner::create(DfParams params, const DfRunParams& run) {
  const Ini& ini = params.config;
  for (std::string_view s : {"deepfilternet", "df"})
    if (ini.section(s) == nullptr)
      return std::unexpected(Error(fmt::format("config.ini has no [{}] section", s)));
  if (!params.is_opl)
    return std::unexpected(
        Error("This build only loads pre-compiled OPL model archives; loading ONNX model archives "
              "needs an inference build option that this system does not have."));
  const Ini::Section* opl = ini.section("opl");
  if (opl == nullptr)
    return std::unexpected(
        Error("OPL model archive has no [opl] section in config.ini; re-convert the model archive "
              "with the model conversion tool (tools/deepfilter_convert.py)."));
  // A missing n_ch counts as 1 and a missing reduce_mask as 0.
  auto opl_n_ch = parse_unsigned(opl->get("n_ch").value_or("1"));
  if (!opl_n_ch) return std::unexpected(opl_n_ch.error());
  auto opl_mask_value = parse_i32(opl->get("reduce_mask").value_or("0"));
  if (!opl_mask_value) return std::unexpected(opl_mask_value.error());
  const auto opl_mask = reduce_mask_from_i32(*opl_mask_value);
  if (!opl_mask) return std::unexpected(Error("Invalid reduce_mask in [opl] section"));
  const std::string engine(opl->get(kEngineVersionKey).value_or("unknown"));
  log::emit(log::Level::Info, "Loading pre-compiled OPL model (engine {})", engine);
  if (*opl_n_ch != run.n_ch)
    return std::unexpected(Error(fmt::format(
        "This OPL archive was pre-compiled for {} channel(s), but {} were requested. "
        "Re-convert the archive for {} channel(s) with the model conversion tool, or use an "
        "ONNX archive.",
        *opl_n_ch, run.n_ch, run.n_ch)));
  // The reduce mask only matters with several channels, so a single-channel run accepts any
  // mismatch.
  if (run.n_ch > 1 && run.reduce_mask != *opl_mask)
    return std::unexpected(Error(
        fmt::format("This OPL archive was pre-compiled with reduce_mask {}, but {} was requested. "
                    "Re-convert the archive with the requested reduce_mask.",
                    *opl_mask, run.reduce_mask)));

  DfRunner r;
  const std::pair<const char*, const std::vector<std::byte>*> nets[] = {
      {"enc", &params.enc}, {"erb_dec", &params.erb_dec}, {"df_dec", &params.df_dec}};
  std::shared_ptr<const nnef::Plan> plans[3];
  // Each network is read, optimised and compiled into a shared plan. reset() later builds fresh
  // run states from these same plans.
  for (int i = 0; i < 3; ++i) {
    auto model = nnef::read_model(*nets[i].second);
    if (!model)
      return std::unexpected(model.error().wrap(fmt::format(
          "Could not load pre-compiled model '{}' (converted for engine {}); if the engine has "
          "changed, re-convert the model archives",
          nets[i].first, engine)));
    auto plan = nnef::Plan::compile(nnef::optimize(std::move(*model)));
    if (!plan) return std::unexpected(plan.error());
    plans[i] = std::move(*plan);
  }
  r.enc_.emplace(plans[0]);
  r.erb_dec_.emplace(plans[1]);
  r.df_dec_.emplace(plans[2]);

  // Looks in sec first and then in fallback_sec. The missing-key error names only sec. Values
  // above 2^31 are rejected, and exactly 2^31 is accepted.
  auto get_u = [&](std::string_view sec, std::string_view key,
                   std::string_view fallback_sec = {}) -> std::expected<std::size_t, Error> {
    auto v = ini.get(sec, key);
    if (!v && !fallback_sec.empty()) v = ini.get(fallback_sec, key);
    if (!v) return std::unexpected(missing(sec, key));
    auto n = parse_unsigned(*v);
    if (!n) return std::unexpected(n.error());
    if (*n > (std::uint64_t{1} << 31))
      return std::unexpected(Error("number too large to fit in target type"));
    return static_cast<std::size_t>(*n);
  };
  struct Field {
    std::size_t* to;
    std::string_view section, key, fallback;
  };
  // df_order and df_lookahead may come from [deepfilternet] when [df] lacks them. The other sizes
  // must be in the named section.
  const Field fields[] = {{&r.sr, "df", "sr", {}},
                          {&r.hop_size, "df", "hop_size", {}},
                          {&r.fft_size, "df", "fft_size", {}},
                          {&r.min_nb_erb_freqs, "df", "min_nb_erb_freqs", {}},
                          {&r.nb_erb, "df", "nb_erb", {}},
                          {&r.nb_df, "df", "nb_df", {}},
                          {&r.df_order, "df", "df_order", "deepfilternet"},
                          {&r.conv_lookahead, "deepfilternet", "conv_lookahead", {}},
                          {&r.df_lookahead, "df", "df_lookahead", "deepfilternet"}};
  for (const Field& f : fields) {
    auto v = get_u(f.section, f.key, f.fallback);
    if (!v) return std::unexpected(v.error());
    *f.to = *v;
  }
  // An explicit norm_alpha takes precedence, and norm_tau is read only when it is absent.
  if (auto alpha = ini.get("df", "norm_alpha")) {
    auto a = parse_f32(*alpha);
    if (!a) return std::unexpected(a.error());
    r.norm_alpha = *a;
  } else {
    auto tau_text = ini.get("df", "norm_tau");
    if (!tau_text) return std::unexpected(missing("df", "norm_tau"));
    auto tau = parse_f32(*tau_text);
    if (!tau) return std::unexpected(tau.error());
    r.norm_alpha = calc_norm_alpha(r.sr, r.hop_size, *tau);
  }
  // Sizes the DSP and the networks must agree on; a wrong archive would otherwise index out of
  // bounds.
  if (r.sr == 0 || r.hop_size == 0 || r.fft_size < 2 * r.hop_size || r.nb_erb == 0 ||
      r.nb_df == 0 || r.nb_df > r.fft_size / 2 + 1 || r.df_order == 0)
    return std::unexpected(Error("config.ini holds sizes the runner cannot work with"));
  // One-sided spectrum length. For example, fft_size 960 gives 481 bins.
  r.freq_bins = r.fft_size / 2 + 1;
  r.atten_lim = atten_lim_for(run.atten_lim_db);
  // A limit of exactly 1.0 makes process() copy the input through unchanged.
  if (r.atten_lim && *r.atten_lim == 1.0f)
    log::emit(log::Level::Warn,
              "Attenuation limit too strong. No noise reduction will be performed");
  else if (r.atten_lim)
    log::emit(log::Level::Info, "Running with an attenuation limit of {:.0f} dB",
              std::abs(run.atten_lim_db));

  auto model = ini.get("train", "model");
  if (!model) return std::unexpected(missing("train", "model"));
  if (*model == "deepfilternet2")
    return std::unexpected(
        Error("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."));
  if (*model != "deepfilternet3")
    return std::unexpected(Error(fmt::format("Unsupported model type {}", *model)));
  // The noisy history must reach back far enough for whichever lookahead is larger.
  r.lookahead = std::max(r.conv_lookahead, r.df_lookahead);
  log::emit(log::Level::Info, "Running with model type {} lookahead {}", *model, r.lookahead);

  // The networks' inputs and outputs must match the settings.
  const std::size_t nch = run.n_ch;
  // The encoder must have exactly these two inputs in this order. For example, with one channel,
  // nb_erb 32 and nb_df 96, the sizes are 32 and 192.
  const std::pair<std::string_view, std::size_t> enc_in[] = {{"feat_erb", nch * r.nb_erb},
                                                             {"feat_spec", nch * 2 * r.nb_df}};
  const auto& ei = r.enc_->plan()->inputs();
  // The size test comes first in the condition, so ei[i] is only indexed when there are two
  // inputs.
  for (std::size_t i = 0; i < 2; ++i)
    if (ei.size() != 2 || ei[i].name != enc_in[i].first || ei[i].size != enc_in[i].second)
      return std::unexpected(Error("network 'enc' has inputs other than the settings need"));
  const auto& eo = r.enc_->plan()->outputs();
  // process_raw() reads the local SNR from the encoder's last output, so it must be named lsnr.
  if (eo.empty() || eo.back().name != "lsnr")
    return std::unexpected(Error("network 'enc' does not end with the output 'lsnr'"));
  // Each decoder input must be an encoder output of the same name and size. process_raw() copies
  // them across by name and relies on this check.
  for (const auto* dec : {&*r.erb_dec_, &*r.df_dec_})
    for (const auto& in : dec->plan()->inputs()) {
      auto at = find(eo, in.name);
      if (!at || eo[*at].size != in.size)
        return std::unexpected(Error(fmt::format("network '{}' reads '{}', which 'enc' lacks",
                                                 dec->plan()->name(), in.name)));
    }
  const auto& mo = r.erb_dec_->plan()->outputs();
  const auto& co = r.df_dec_->plan()->outputs();
  // The gain size must be a non-zero multiple of nb_erb. process() uses the row count to decide
  // whether one gain row is shared by all channels.
  if (mo.size() != 1 || mo[0].size % r.nb_erb != 0 || mo[0].size == 0)
    return std::unexpected(Error("network 'erb_dec' does not output one gain per band"));
  // One complex tap per channel, deep-filter bin and order step.
  if (co.size() != 1 || co[0].size != nch * r.nb_df * r.df_order * 2)
    return std::unexpected(Error("network 'df_dec' does not output the filter taps"));

  r.n_ch = run.n_ch;
  r.post_filter_enabled = run.post_filter_enabled;
  r.post_filter_beta = run.post_filter_beta;
  r.min_lsnr_db = run.min_lsnr_db;
  r.max_lsnr_erb_db = run.max_lsnr_erb_db;
  r.max_lsnr_df_db = run.max_lsnr_df_db;
  r.reduce_mask = run.reduce_mask;
  r.silent_hops = 0;
  // Only the first channel state is built here; init() adds the rest up to n_ch.
  DFState first(r.sr, r.fft_size, r.hop_size, r.nb_erb, r.min_nb_erb_freqs);
  first.init_mean_norm_state();
  first.init_unit_norm_state(r.nb_df);
  r.channel_states_.push_back(std::move(first));
  if (auto i = r.init(); !i) return std::unexpected(i.error());
  return r;
}

// enhanced_history_ holds df_order + conv_lookahead hop spectra and noisy_history_ holds
// max(df_order, lookahead). Each entry carries all channels' interleaved spectra. Existing channel
// states are kept and only missing ones are appended.
std::expected<void, Error> DfRunner::init() {
  const std::size_t spectrum = n_ch * freq_bins * 2;
  enhanced_history_.assign(df_order + conv_lookahead, std::vector<float>(spectrum, 0.0f));
  noisy_history_.assign(std::max(df_order, lookahead), std::vector<float>(spectrum, 0.0f));
  while (channel_states_.size() < n_ch) {
    DFState s(sr, fft_size, hop_size, nb_erb, min_nb_erb_freqs);
    s.init_mean_norm_state();
    s.init_unit_norm_state(nb_df);
    channel_states_.push_back(std::move(s));
  }
  limited_input_.assign(n_ch * hop_size, 0.0f);
  spec_buf_.assign(spectrum, 0.0f);
  feat_erb_buf_.assign(n_ch * nb_erb, 0.0f);
  feat_spec_buf_.assign(n_ch * nb_df * 2, 0.0f);
  zero_mask_.assign(n_ch * nb_erb, 0.0f);
  return {};
}

// Clears each channel's signal and normalisation state and rebuilds the run states from the same
// plans, dropping any state held between runs. init() then zeroes the histories and buffers.
std::expected<void, Error> DfRunner::reset() {
  for (DFState& s : channel_states_) {
    s.reset_signal();
    s.init_mean_norm_state();
    s.init_unit_norm_state(nb_df);
  }
  enc_.emplace(enc_->plan());
  erb_dec_.emplace(erb_dec_->plan());
  df_dec_.emplace(df_dec_->plan());
  silent_hops = 0;
  return init();
}

void DfRunner::set_atten_lim(float db) {
  atten_lim = atten_lim_for(db);
  if (atten_lim && *atten_lim == 1.0f)
    log::emit(log::Level::Warn,
              "Attenuation limit too strong. No noise reduction will be performed");
  else if (atten_lim)
    log::emit(log::Level::Debug, "Setting attenuation limit to {:.1f} dB", std::abs(db));
}

// Reads the spectra process() left in spec_buf_, computes per-channel ERB and spectral features,
// and runs the encoder. The local SNR then decides which decoders run.
std::expected<DfRunner::RawOutput, Error> DfRunner::process_raw() {
  for (std::size_t c = 0; c < std::min(n_ch, channel_states_.size()); ++c) {
    auto spec =
        as_complex(std::span<const float>(spec_buf_).subspan(c * freq_bins * 2, freq_bins * 2));
    channel_states_[c].feat_erb(spec, norm_alpha,
                                std::span<float>(feat_erb_buf_).subspan(c * nb_erb, nb_erb));
    channel_states_[c].feat_spec(
        spec, norm_alpha,
        as_complex(std::span<float>(feat_spec_buf_).subspan(c * nb_df * 2, nb_df * 2)));
  }
  // feat_spec [n_ch, 1, nb_df, 2] goes in with its axes reordered to [n_ch, 2, 1, nb_df].
  std::copy(feat_erb_buf_.begin(), feat_erb_buf_.end(), enc_->input(0).begin());
  // Example of the reorder: channel 0, bin 3, imaginary part (p = 1) goes from feat_spec_buf_[7]
  // to spec_in[nb_df + 3].
  auto spec_in = enc_->input(1);
  for (std::size_t c = 0; c < n_ch; ++c)
    for (std::size_t k = 0; k < nb_df; ++k)
      for (std::size_t p = 0; p < 2; ++p)
        spec_in[(c * 2 + p) * nb_df + k] = feat_spec_buf_[(c * nb_df + k) * 2 + p];
  enc_->run();
  const auto& enc_outputs = enc_->plan()->outputs();
  RawOutput out;
  // create() guarantees that the last encoder output is lsnr.
  out.lsnr = enc_->output(enc_outputs.size() - 1)[0];
  // A local SNR that is not a number passes every comparison.
  const bool stage1 = !(out.lsnr < min_lsnr_db) && !(out.lsnr > max_lsnr_erb_db);
  // Stage 1 needs the SNR within [min_lsnr_db, max_lsnr_erb_db], and stage 2 additionally needs it
  // at most max_lsnr_df_db.
  const bool stage2 = stage1 && !(out.lsnr > max_lsnr_df_db);
  log::emit(log::Level::Trace,
            "Enhancing frame with lsnr {:>5.1f} dB. Applying stage 1: {} and stage 2: {}.",
            out.lsnr, stage1, stage2);
  auto feed = [&](nnef::RunState& dec) {
    const auto& ins = dec.plan()->inputs();
    for (std::size_t i = 0; i < ins.size(); ++i) {
      // Finds the decoder input's source among the encoder outputs by name and copies it whole.
      const std::size_t from = *find(enc_outputs, ins[i].name);  // checked in create()
      auto src = enc_->output(from);
      std::copy(src.begin(), src.end(), dec.input(i).begin());
    }
    dec.run();
  };
  // Three cases: in range, the decoder's gains are used; below the minimum, an all-zero mask with
  // one row per channel is used; above the ERB maximum, no gains are set.
  if (stage1) {
    feed(*erb_dec_);
    out.gains = erb_dec_->output(0);
    // Fewer rows than channels makes process() apply the whole gain vector to every channel.
    out.gain_rows = out.gains->size() / nb_erb;
  } else if (out.lsnr < min_lsnr_db) {
    out.gains = std::span<const float>(zero_mask_);  // noise only
    out.gain_rows = n_ch;
  }
  if (stage2) {
    feed(*df_dec_);
    out.coefs = df_dec_->output(0);
  }
  return out;
}

// noisy and enhanced each hold one hop per channel, back to back. The result is the encoder's
// local SNR, or a fixed value when a silence or pass-through shortcut is taken.
std::expected<float, Error> DfRunner::process(std::span<const float> noisy,
                                              std::span<float> enhanced) {
  DenormalsAreZero denormals_are_zero;
  float peak = 0.0f;
  double power = 0.0;
  for (float x : noisy) {
    if (!std::isnan(x)) peak = std::max(peak, std::abs(x));
    // A NaN sample makes the mean power NaN, which is not below the threshold, so the hop counts
    // as not silent.
    power += static_cast<double>(x) * x;
  }
  const double mean_power = noisy.empty() ? 0.0 : power / static_cast<double>(noisy.size());
  if (mean_power < 1e-7) {
    // Only after more than five quiet hops in a row is the output zeroed and the rest of the hop
    // skipped. The first five still run the full path.
    if (++silent_hops > 5) {
      std::fill(enhanced.begin(), enhanced.end(), 0.0f);
      return -15.0f;
    }
  } else {
    silent_hops = 0;
  }
  if (peak > 0.9999f) log::emit(log::Level::Warn, "Possible clipping detected ({:.3f}).", peak);

  // The oldest queued spectra are overwritten with this hop's and become the newest.
  std::rotate(enhanced_history_.begin(), enhanced_history_.begin() + 1, enhanced_history_.end());
  std::rotate(noisy_history_.begin(), noisy_history_.begin() + 1, noisy_history_.end());
  // The analysis sees the input limited to the model's range: the feature normalisations are
  // running means, and one hop of huge samples would otherwise hold them far off for many
  // seconds (the spectrum's unit norm) or for good (an ERB band power that overflows to inf).
  const std::size_t limited = std::min(noisy.size(), limited_input_.size());
  for (std::size_t i = 0; i < limited; ++i) {
    const float x = noisy[i];
    limited_input_[i] = std::isnan(x) ? 0.0f : std::clamp(x, -kInputLimit, kInputLimit);
  }
  const std::span<const float> input = std::span<const float>(limited_input_).first(limited);
  // Only channels with a whole hop present in the input are analysed.
  const std::size_t rows = std::min({n_ch, input.size() / hop_size, channel_states_.size()});
  for (std::size_t c = 0; c < rows; ++c)
    frame_analysis(
        input.subspan(c * hop_size, hop_size),
        as_complex(std::span<float>(spec_buf_).subspan(c * freq_bins * 2, freq_bins * 2)),
        channel_states_[c]);
  std::copy(spec_buf_.begin(), spec_buf_.end(), enhanced_history_.back().begin());
  std::copy(spec_buf_.begin(), spec_buf_.end(), noisy_history_.back().begin());

  // The histories and analysis state have already advanced, so pass-through hops keep the filter
  // memories current.
  if (atten_lim && *atten_lim == 1.0f) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return 35.0f;
  }
  auto raw = process_raw();
  if (!raw) return std::unexpected(raw.error());

  // enhanced_history_[df_order - 1] is conv_lookahead hops older than the newest entry. For
  // example, with df_order 5 and conv_lookahead 2, there are 7 entries, the target is index 4 and
  // the newest is 6. This delays the mask to match the encoder's lookahead.
  std::vector<float>& target = enhanced_history_[df_order - 1];
  if (!raw->gains) {
    ++silent_hops;
  } else {
    const std::size_t chans = std::min(n_ch, target.size() / (freq_bins * 2));
    for (std::size_t c = 0; c < chans; ++c) {
      auto row = as_complex(std::span<float>(target).subspan(c * freq_bins * 2, freq_bins * 2));
      const std::span<const float> g =
          raw->gain_rows < n_ch ? *raw->gains : raw->gains->subspan(c * nb_erb, nb_erb);
      channel_states_[0].apply_mask(row, g);
    }
    silent_hops = 0;
  }
  // The masked target is written back into its history slot, and spec_buf_ now holds the spectrum
  // to be finished and synthesised.
  std::copy(target.begin(), target.end(), spec_buf_.begin());

  if (raw->coefs) {
    // Deep filter: the lowest nb_df bins become a sum over the queued noisy spectra.
    auto spec = as_complex(std::span<float>(spec_buf_));
    auto coefs = as_complex(*raw->coefs);
    // Taps are laid out as [channel][bin][order]. Bin f becomes the sum over the df_order oldest
    // noisy spectra, each multiplied by its tap.
    for (std::size_t c = 0; c < n_ch; ++c)
      std::fill_n(spec.begin() + static_cast<std::ptrdiff_t>(c * freq_bins), nb_df, Complex{});
    for (std::size_t i = 0; i < df_order; ++i) {
      auto entry = as_complex(std::span<const float>(noisy_history_[i]));
      for (std::size_t c = 0; c < n_ch; ++c)
        for (std::size_t f = 0; f < nb_df; ++f)
          spec[c * freq_bins + f] +=
              entry[c * freq_bins + f] * coefs[(c * nb_df + f) * df_order + i];
    }
  }

  // The reference is lookahead hops older than the newest noisy spectrum. For example, with
  // df_order 5 and lookahead 2, there are 5 entries and index 2 is taken, while the newest is 4.
  const auto reference = as_complex(
      std::span<const float>(noisy_history_[std::max(df_order, lookahead) - lookahead - 1]));
  auto spectrum = as_complex(std::span<float>(spec_buf_));
  const float lsnr = raw->lsnr;
  // The post filter uses the same SNR range as stage 1.
  if (post_filter_enabled && !(lsnr < min_lsnr_db) && !(lsnr > max_lsnr_erb_db))
    post_filter(reference, spectrum, post_filter_beta);
  if (atten_lim) {
    const float l = *atten_lim;
    // Mixes enhanced and noisy spectra: with a limit of 0.1, 90% of the enhanced and 10% of the
    // noisy spectrum.
    for (std::size_t k = 0; k < spectrum.size(); ++k)
      spectrum[k] = spectrum[k] * (1.0f - l) + reference[k] * l;
  }
  // Only channels for which the output has a whole hop are synthesised.
  const std::size_t out_rows = std::min({n_ch, enhanced.size() / hop_size, channel_states_.size()});
  for (std::size_t c = 0; c < out_rows; ++c)
    frame_synthesis(spectrum.subspan(c * freq_bins, freq_bins),
                    enhanced.subspan(c * hop_size, hop_size), channel_states_[c]);
  return lsnr;
}

}  // namespace deep_filter
