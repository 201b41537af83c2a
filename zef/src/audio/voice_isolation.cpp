/*
 * Runs a deep-filter noise-suppression model over pipeline blocks. The model is loaded into a
 * shared Template that a process-wide slot references weakly. It is reused while any processor
 * keeps it alive and loaded again once all are gone. Each processor copies the template's runner
 * into its own, sets its attenuation limit, and works on each half block: stereo is mixed to mono,
 * run through the model, and written back to both channels. The first runner failure sets failed_,
 * and audio then passes unchanged until set_config turns processing from off to on and the reset
 * succeeds.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deep_filter/log.hpp>
#include <deep_filter/runner.hpp>
#include <mutex>
#include <ruvo_common/log.hpp>
#include <zef/audio/voice_isolation.hpp>

namespace zef::audio::voice_isolation {

namespace json = ruvo_common::json;

namespace {

constexpr std::string_view kTarget = "zef::audio::voice_isolation";
constexpr float kSqrt2 = 1.4142135f;
constexpr float kInvSqrt2 = 0.70710677f;

// The noise-suppression library logs through the project's facade.
void forward_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    deep_filter::log::set_forwarder(
        {[](deep_filter::log::Level level) {
           // Library levels are cast across by value.
           return ruvo_common::log::enabled(static_cast<ruvo_common::log::Level>(level));
         },
         [](deep_filter::log::Level level, std::string_view target, std::string_view message) {
           ruvo_common::log::write(static_cast<ruvo_common::log::Level>(level), target, message);
         }});
  });
}

}  // namespace

// A runner that is never run, only copied.
struct VoiceIsolationProcessor::Template {
  explicit Template(deep_filter::DfRunner r) : runner(std::move(r)) {}
  std::mutex mutex;
  deep_filter::DfRunner runner;
};

namespace {

// TEMPLATE: the process-wide lock over a weak reference to the shared model.
struct TemplateSlot {
  std::mutex mutex;
  std::weak_ptr<VoiceIsolationProcessor::Template> model;
  std::uint64_t loads = 0;
};

// A function-local static, constructed on first use.
TemplateSlot& template_slot() {
  static TemplateSlot slot;
  return slot;
}

}  // namespace

Error initialization_failed(std::string_view runner_error) {
  return Error(ErrorKind::InitializationFailed,
               fmt::format("failed to initialize voice isolation ({})", runner_error));
}

Error unexpected_frame_size(std::size_t model_hop) {
  return Error(ErrorKind::UnexpectedFrameSize,
               fmt::format("voice isolation model expects {} samples per frame, pipeline "
                           "delivers {}",
                           model_hop, block::kHalfBlockFrames));
}

// Rises again when a model is rebuilt after every processor released the previous one.
std::uint64_t template_loads() {
  TemplateSlot& slot = template_slot();
  std::lock_guard lock(slot.mutex);
  return slot.loads;
}

std::expected<std::unique_ptr<VoiceIsolationProcessor>, Error> VoiceIsolationProcessor::create(
    bool enabled, float attenuation_limit_db) {
  forward_library_logs();
  std::shared_ptr<Template> model;
  {
    TemplateSlot& slot = template_slot();
    // Held while loading, so concurrent creators wait and then share the first one's model.
    std::lock_guard lock(slot.mutex);
    // lock() yields null before the first load and after every processor holding the template is
    // gone.
    model = slot.model.lock();
    if (!model) {
      const auto start = std::chrono::steady_clock::now();
      deep_filter::DfRunParams run;
      run.n_ch = 1;
      run.post_filter_enabled = false;
      run.post_filter_beta = 0.02f;
      // The template's limit is replaced on each copy by that processor's own limit.
      run.atten_lim_db = 100.0f;
      run.min_lsnr_db = -10.0f;
      run.max_lsnr_erb_db = 30.0f;
      run.max_lsnr_df_db = 20.0f;
      run.reduce_mask = deep_filter::ReduceMask::MEAN;
      auto runner = deep_filter::DfRunner::create(deep_filter::DfParams::builtin(), run);
      // Nothing is stored in the slot on failure, so the next create tries the load again.
      if (!runner) return std::unexpected(initialization_failed(runner.error().text()));
      // process feeds the model half a block at a time, so the runner's hop must equal
      // block::kHalfBlockFrames.
      if (runner->hop_size != block::kHalfBlockFrames)
        return std::unexpected(unexpected_frame_size(runner->hop_size));
      model = std::make_shared<Template>(std::move(*runner));
      slot.model = model;
      ++slot.loads;
      ruvo_common::log::debug(kTarget, "voice isolation model loaded in {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    }
  }
  std::unique_ptr<deep_filter::DfRunner> runner;
  {
    std::lock_guard lock(model->mutex);
    // Each processor gets its own runner copy with its own recurrent state. The template's runner
    // itself is never run.
    runner = std::make_unique<deep_filter::DfRunner>(model->runner);
  }
  runner->set_atten_lim(attenuation_limit_db);
  return std::unique_ptr<VoiceIsolationProcessor>(new VoiceIsolationProcessor(
      std::move(model), std::move(runner), enabled, attenuation_limit_db));
}

VoiceIsolationProcessor::VoiceIsolationProcessor(std::shared_ptr<Template> model,
                                                 std::unique_ptr<deep_filter::DfRunner> runner,
                                                 bool enabled, float attenuation_limit_db)
    : runner_(std::move(runner)),
      template_(std::move(model)),
      enabled_(enabled),
      attenuation_limit_db_(attenuation_limit_db) {}

VoiceIsolationProcessor::~VoiceIsolationProcessor() = default;

bool VoiceIsolationProcessor::process_half(block::Block& block, std::size_t first_frame) {
  auto samples = block.samples();
  // A NaN or infinite sample would poison the model's recurrent state for good; a huge finite
  // one is clipped to the range the runner analyses anyway, before the mix can overflow.
  const auto sane = [](float x) {
    constexpr float kLimit = deep_filter::DfRunner::kInputLimit;
    return std::isfinite(x) ? std::clamp(x, -kLimit, kLimit) : 0.0f;
  };
  for (std::size_t i = 0; i < block::kHalfBlockFrames; ++i) {
    const float left = sane(samples[2 * (first_frame + i)]);
    const float right = sane(samples[2 * (first_frame + i) + 1]);
    // Equal channels of 0.5 mix to 0.7071. Scaling the output by kInvSqrt2 brings unchanged audio
    // back to 0.5 per channel.
    input_[i] = (left * kSqrt2 + right * kSqrt2) * 0.5f;
  }
  auto lsnr = runner_->process(input_, output_);
  if (!lsnr) {
    ruvo_common::log::warn(kTarget, "voice isolation failed, passing audio through; {}",
                           lsnr.error().text());
    // On failure this half keeps its original samples. A first half processed before a failing
    // second half stays processed.
    return false;
  }
  for (std::size_t i = 0; i < block::kHalfBlockFrames; ++i) {
    const float v = output_[i] * kInvSqrt2;
    samples[2 * (first_frame + i)] = v;
    samples[2 * (first_frame + i) + 1] = v;
  }
  return true;
}

void VoiceIsolationProcessor::process(block::Block& block) {
  if (!enabled_ || failed_) return;
  // The two halves are frames [0, kHalfBlockFrames) and [kHalfBlockFrames, kFramesPerBlock),
  // processed in time order.
  for (std::size_t first : {std::size_t{0}, block::kHalfBlockFrames}) {
    if (!process_half(block, first)) {
      failed_ = true;
      return;
    }
  }
}

void VoiceIsolationProcessor::set_config(bool enabled, float attenuation_limit_db) {
  if (enabled && !enabled_) {
    // The runner is reset only when processing is switched from off to on, so state left from
    // earlier audio is dropped. A failed reset keeps passing audio through.
    if (auto r = runner_->reset(); !r) {
      ruvo_common::log::warn(kTarget, "voice isolation reset failed, passing audio through; {}",
                             r.error().text());
      failed_ = true;
    } else {
      failed_ = false;
    }
  }
  // The limit is applied even while processing is off, so it is in place when processing is turned
  // on again.
  runner_->set_atten_lim(attenuation_limit_db);
  enabled_ = enabled;
  attenuation_limit_db_ = attenuation_limit_db;
}

json::Value VoiceIsolationProcessor::dump() const {
  json::Object out;
  out.reserve(4);
  // A non-finite limit is written as null, since JSON has no NaN or infinity.
  if (std::isfinite(attenuation_limit_db_))
    out.emplace_back("attenuation_limit_db", static_cast<double>(attenuation_limit_db_));
  else
    out.emplace_back("attenuation_limit_db", nullptr);
  out.emplace_back("enabled", enabled_);
  out.emplace_back("failed", failed_);
  out.emplace_back("type", "vi");
  return out;
}

}  // namespace zef::audio::voice_isolation
