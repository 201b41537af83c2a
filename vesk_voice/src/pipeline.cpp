/*
 * Implements the Python class VeskPipeline, where each instance holds a shared reference to one
 * effect chain and every method is a free function over that Handle that forwards to the chain.
 * Effect ids cross into Python as raw uint32_t values and are rewrapped as EffectId on the way
 * back. Functions returning std::expected hand their error to the binder as is, while those
 * returning PyObject* raise through raise_py_err themselves and return nullptr. Changes to one
 * effect go through update_effect with a lambda that checks the effect's kind and reports
 * wrong_type otherwise. Only insert_vi releases the GIL, while the chain builds its effect.
 */
#include "pipeline.hpp"

#include <ruvo_common/json/write.hpp>

#include "apm_config.hpp"
#include "effect_error.hpp"
#include "enums.hpp"
#include "error.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/without_gil.hpp"
#include "vad_config.hpp"
#include "vi_config.hpp"

namespace vesk_voice::pipeline {
namespace {

using zef::audio::pipeline::Pipeline;
using zef::audio::pipeline::PipelineError;
using zef::audio::pipeline::effect::Effect;
using zef::audio::pipeline::effect::EffectId;
using zef::audio::pipeline::effect::EffectType;

// Per-object state: handles that copy this pointer all act on the same chain, which lives as long
// as any holder does.
struct Handle {
  std::shared_ptr<Pipeline> chain;
};

constexpr const char* kPipelineDoc =
    "VESK audio processing pipeline.\n\n"
    "Manages a chain of audio effects that process audio samples: voice activity detection\n"
    "(VAD), audio processing (APM: echo cancellation, noise suppression, gain control), voice\n"
    "isolation (VI) and custom effects.\n\n"
    "Example:\n"
    "    ```python\n"
    "    encoder = VeskEncoder(VeskAudioEncoderConfig())\n"
    "    pipeline = encoder.pipeline\n"
    "    pipeline.insert_vad(0, VeskVadConfig())\n"
    "    print(pipeline.effect_count)\n"
    "    ```";

// Not bound to a thread: the chain takes its own lock for every operation.
struct PipelineSpec {
  using State = Handle;
  static constexpr const char* kName = "VeskPipeline";
  static constexpr const char* kDoc = kPipelineDoc;
  static void define(py::Builder<PipelineSpec>& c);
};

// Read at the moment of the call; another thread may insert or remove effects right after.
size_t effect_count(const Handle& h) { return h.chain->len(); }

// Builds the effect (loading or sharing the model) before the chain's lock is taken. The first
// load takes a few tenths of a second: other Python threads run meanwhile, the encoder or
// decoder of this chain too, whose blocks pass the chain as it was until the insertion.
auto insert_vi(const Handle& h, uint64_t index, py::InstanceOf<ViConfigSpec> config)
    -> std::expected<uint32_t, PipelineError> {
  // Copied out of the Python object while the GIL is still held, because the lambda below runs
  // without it and must not read Python state.
  const ViConfig settings = *config;
  // A reference of its own keeps the chain alive for the whole unlocked call, independent of the
  // handle it came from.
  std::shared_ptr<Pipeline> chain = h.chain;
  auto id = py::without_gil(
      [&] { return chain->insert_vi(index, settings.enabled, settings.attenuation_limit_db); });
  // On success only the raw id value goes back to Python; the PipelineError is moved into the
  // result for the binder to raise.
  if (!id) return std::unexpected(std::move(id.error()));
  return id->value;
}

auto set_vi_config(const Handle& h, uint32_t effect_id, py::InstanceOf<ViConfigSpec> config)
    -> std::expected<void, EffectError> {
  const ViConfig settings = *config;  // the values held now; later changes need another call
  // The lambda runs synchronously inside update_effect, so capturing `settings` by reference stays
  // valid; an id naming a VAD or APM effect yields wrong_type(Vi) instead of touching it.
  return h.chain->update_effect(EffectId{effect_id},
                                [&](Effect& e) -> std::expected<void, EffectError> {
                                  auto* vi = e.vi();
                                  if (vi == nullptr)
                                    return std::unexpected(EffectError::wrong_type(EffectType::Vi));
                                  vi->set_config(settings.enabled, settings.attenuation_limit_db);
                                  return {};
                                });
}

auto get_effect_id(const Handle& h, uint64_t index) -> std::expected<uint32_t, PipelineError> {
  auto id = h.chain->get_id(index);
  if (!id) return std::unexpected(std::move(id.error()));
  return id->value;
}

// The chain's own result type is returned unchanged, leaving its conversion to the binder.
auto get_effect_index(const Handle& h, uint32_t effect_id) {
  return h.chain->get_index(EffectId{effect_id});
}

PyObject* get_effect_type(const Handle& h, uint32_t effect_id) {
  // update_effect serves here only to reach the effect by id and read its type; an unknown id
  // becomes the PipelineError raised below.
  auto type = h.chain->update_effect(
      EffectId{effect_id},
      [](Effect& e) -> std::expected<EffectType, PipelineError> { return e.type(); });
  if (!type) return raise_py_err(type.error());
  // The Python enum member is looked up by EffectType's numeric value cast to int8_t.
  return enums::effect_type().member(static_cast<int8_t>(*type));
}

// Destroying an effect may fault (a poisoned lock below): the guard reports it as the fault.
auto remove_effect(const Handle& h, uint32_t effect_id) {
  // Ids of the remaining effects stay as they were; only their indices shift.
  return h.chain->remove(EffectId{effect_id});
}

auto move_effect(const Handle& h, uint32_t effect_id, uint64_t new_index) {
  // new_index counts positions before the effect is taken out, as the docstring states.
  return h.chain->move(EffectId{effect_id}, new_index);
}

// The chain's dump is serialized to a JSON string with the ruvo_common writer.
std::string dump(const Handle& h) { return ruvo_common::json::write(h.chain->dump()); }

// Shared tail of insert_vad and insert_apm: raise on error, else a Python int of the new id.
PyObject* id_result(const std::expected<EffectId, PipelineError>& id) {
  if (!id) return raise_py_err(id.error());
  return py::to_py(id->value);
}

// The configurations are read (copied) at the moment of the call.
PyObject* insert_vad(const Handle& h, uint64_t index, PyObject* config) {
  zef::audio::vad::VadProcessorConfig c;
  // A false return means py::arg has already set a Python error, so nullptr passes it on; `c` is
  // filled only from the config's current values.
  if (!py::arg(config, "config", vad_config::ConfigArg{c})) return nullptr;
  // Unlike insert_vi, this runs with the GIL held.
  return id_result(h.chain->insert_vad(index, c));
}

PyObject* insert_apm(const Handle& h, uint64_t index, uint32_t playback_sample_rate,
                     bool playback_stereo, PyObject* config) {
  zef::audio::apm::ApmSettings s;
  if (!py::arg(config, "config", apm_config::ConfigArg{s})) return nullptr;
  // The playback rate and layout fixed here describe every buffer later passed to
  // update_apm_playback for this effect.
  return id_result(h.chain->insert_apm(index, playback_sample_rate, playback_stereo, s));
}

// `samples` arrives as a vector of its own, so the lambda may read it by reference for the
// duration of the call; delay_ms is passed along even when the vector is empty.
auto update_apm_playback(const Handle& h, uint32_t effect_id, std::vector<float> samples,
                         uint64_t delay_ms) {
  return h.chain->update_effect(
      EffectId{effect_id}, [&](Effect& e) -> std::expected<void, EffectError> {
        auto* apm = e.apm();
        if (apm == nullptr) {
          return std::unexpected(EffectError::wrong_type(EffectType::Apm));
        }
        // Samples and delay go to the APM effect in a single call, under whatever lock
        // update_effect holds.
        apm->update_playback(samples, delay_ms);
        return {};
      });
}

PyObject* set_vad_config(const Handle& h, uint32_t effect_id, PyObject* config) {
  zef::audio::vad::VadProcessorConfig c;
  if (!py::arg(config, "config", vad_config::ConfigArg{c})) return nullptr;
  auto done = h.chain->update_effect(
      EffectId{effect_id}, [&](Effect& e) -> std::expected<void, EffectError> {
        auto* vad = e.vad();
        if (vad == nullptr) return std::unexpected(EffectError::wrong_type(EffectType::Vad));
        // Unlike the APM case, applying a VAD config reports no failure here.
        vad->set_config(c);
        return {};
      });
  // Success returns None; failure raises the EffectError, either a wrong type or an unknown id.
  if (!done) return raise_py_err(done.error());
  Py_RETURN_NONE;
}

PyObject* set_apm_config(const Handle& h, uint32_t effect_id, PyObject* config) {
  zef::audio::apm::ApmSettings s;
  if (!py::arg(config, "config", apm_config::ConfigArg{s})) return nullptr;
  auto done = h.chain->update_effect(
      EffectId{effect_id}, [&](Effect& e) -> std::expected<void, EffectError> {
        auto* apm = e.apm();
        if (apm == nullptr) return std::unexpected(EffectError::wrong_type(EffectType::Apm));
        // The APM may refuse a config; its error is wrapped as an EffectError, and the effect
        // keeps its previous settings only if set_config leaves them untouched on failure.
        if (auto ok = apm->apm.set_config(s); !ok) return std::unexpected(EffectError(ok.error()));
        return {};
      });
  if (!done) return raise_py_err(done.error());
  Py_RETURN_NONE;
}

}  // namespace

// Registers each function under its Python name; each name list follows the function's parameters
// after the Handle, in order.
void PipelineSpec::define(py::Builder<PipelineSpec>& c) {
  c.getter<&effect_count>("effect_count", "Get the number of effects in the pipeline.");
  c.method<&insert_vad>(
      "insert_vad", {"index", "config"},
      "Insert a VAD effect at the specified index.\n\n"
      "Args:\n    index: The position to insert at (0 to effect_count).\n"
      "    config: A VeskVadConfig; its values at the time of the call are used.\n\n"
      "Returns:\n    The ID of the new effect.");
  c.method<&insert_apm>(
      "insert_apm", {"index", "playback_sample_rate", "playback_stereo", "config"},
      "Insert an APM effect at the specified index.\n\n"
      "Args:\n    index: The position to insert at (0 to effect_count).\n"
      "    playback_sample_rate: Sample rate in Hz of the audio given to update_apm_playback.\n"
      "    playback_stereo: Whether that audio is interleaved stereo.\n"
      "    config: A VeskApmConfig; its values at the time of the call are used.\n\n"
      "Returns:\n    The ID of the new effect.");
  c.method<&update_apm_playback>(
      "update_apm_playback", {"effect_id", "samples", "delay_ms"},
      "Feed playback audio into an APM effect for echo cancellation.\n\n"
      "Call it with the audio played on the local device, so that the echo canceller knows\n"
      "what to take out of the captured signal.\n\n"
      "Args:\n    effect_id: The ID of an APM effect.\n"
      "    samples: The audio played out: interleaved samples at the sample rate and in the\n"
      "        layout given to insert_apm().\n"
      "    delay_ms: Estimated milliseconds from this call until the echo of the newest of\n"
      "        these samples is captured; set on every call, also with no samples. Best, hand\n"
      "        each buffer over when it goes to the device, before it plays, in the size the\n"
      "        device uses, with the time until its newest sample plays plus the echo path:\n"
      "        the effect feeds the canceller 10 ms at a time in step with the capture and\n"
      "        accounts for the playback it holds for resampling, and buffers of 10 ms to 2048\n"
      "        frames keep the echo 53 dB or more lower in every second of a call from its sixth\n"
      "        on, on echo paths of 20 to 400 ms at 16, 44.1 and 48 kHz (1411-frame buffers at\n"
      "        44.1 kHz lose it for seconds at some offsets). Handed over once played, with the\n"
      "        echo path alone, a buffer reaches the canceller late, and the echo path must be\n"
      "        longer than the buffer by about 20 ms: 2048-frame buffers at 48 kHz are cancelled\n"
      "        on a 60-ms path but lose much of it on a 50-ms one, depending on where the\n"
      "        device's periods fall. A value from 50 ms too short to 15 ms too long keeps 55 dB\n"
      "        or more (measured on 70- and 200-ms paths); 20 ms too long loses the echo with\n"
      "        20-ms buffers on a 200-ms path. Two devices whose clocks differ by 0.01-0.1 % got\n"
      "        19-50 dB.");
  c.method<&set_vad_config>("set_vad_config", {"effect_id", "config"},
                            "Replace the configuration of a VAD effect.\n\n"
                            "Args:\n    effect_id: The ID of a VAD effect.\n"
                            "    config: The new VeskVadConfig.");
  c.method<&set_apm_config>("set_apm_config", {"effect_id", "config"},
                            "Replace the configuration of an APM effect.\n\n"
                            "Args:\n    effect_id: The ID of an APM effect.\n"
                            "    config: The new VeskApmConfig.");
  c.method<&insert_vi>("insert_vi", {"index", "config"},
                       "Insert a Voice Isolation effect at the specified index.\n\n"
                       "Args:\n    index: The position to insert at (0 to effect_count).\n"
                       "    config: The voice isolation configuration.\n\n"
                       "Returns:\n    The ID of the new effect.");
  c.method<&set_vi_config>("set_vi_config", {"effect_id", "config"},
                           "Replace the configuration of a Voice Isolation effect.\n\n"
                           "Args:\n    effect_id: The ID of the effect.\n"
                           "    config: The new voice isolation configuration.");
  c.method<&get_effect_type>("get_effect_type", {"effect_id"},
                             "Get the type of an effect.\n\n"
                             "Args:\n    effect_id: The ID of the effect.\n\n"
                             "Returns:\n    The type of the effect.");
  c.method<&remove_effect>("remove_effect", {"effect_id"},
                           "Remove an effect from the pipeline.\n\n"
                           "Args:\n    effect_id: The ID of the effect to remove.");
  c.method<&move_effect>(
      "move_effect", {"effect_id", "new_index"},
      "Move an effect to a new position in the pipeline.\n\n"
      "Args:\n    effect_id: The ID of the effect to move.\n"
      "    new_index: The new position, counted before the move (0 to effect_count).");
  c.method<&get_effect_id>("get_effect_id", {"index"},
                           "Get the effect ID at a given index.\n\n"
                           "Args:\n    index: The position in the pipeline.\n\n"
                           "Returns:\n    The ID of the effect at that position.");
  c.method<&get_effect_index>("get_effect_index", {"effect_id"},
                              "Get the index of an effect by its ID.\n\n"
                              "Args:\n    effect_id: The ID of the effect.\n\n"
                              "Returns:\n    The position of the effect in the pipeline.");
  c.method<&dump>("dump", {}, "Dump the pipeline configuration as a JSON string.");
}

PyTypeObject* pipeline_class() { return py::Class<PipelineSpec>::type(); }

// The chain pointer is moved into the new object's Handle, so the caller's reference passes to it.
PyObject* wrap(std::shared_ptr<Pipeline> chain) {
  return py::Class<PipelineSpec>::wrap(Handle{std::move(chain)});
}

}  // namespace vesk_voice::pipeline
