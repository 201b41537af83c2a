/*
 * Gives pipeline effects their ids and dispatches work to whichever processor an Effect holds. Ids
 * come from one process-wide MCG31 generator behind a mutex, created on first use. A throw while
 * drawing marks the generator poisoned, after which generate calls fault. An Effect holds one of
 * four kinds (VAD, APM, voice isolation or custom), and type, process, dump and the typed
 * accessors all visit that variant.
 */
#include <mutex>
#include <zef/audio/pipeline/effect.hpp>

#include "audio/fault.hpp"

namespace zef::audio::pipeline::effect {

namespace {

// Merges lambdas into one visitor so std::visit picks the overload for the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The one process-wide generator, seeded on first use.
struct Generator {
  std::mutex mutex;
  std::optional<ruvo_common::congruent_generators::MCG31> mcg;
  bool poisoned = false;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

EffectId EffectId::draw(ruvo_common::congruent_generators::MCG31& generator) {
  for (;;) {
    // Masking keeps 31 bits and zero is redrawn, so ids fall in 1 through 0x7FFFFFFF.
    const std::uint32_t v = generator.next().value() & 0x7FFFFFFFu;
    if (v != 0) return EffectId{v};
  }
}

EffectId EffectId::generate() {
  Generator& g = generator();
  std::lock_guard lock(g.mutex);
  // Once poisoned, every later call goes to fault instead of drawing.
  if (g.poisoned) fault("effect id generator lock poisoned");
  try {
    // Created under the lock, so only the first caller constructs it.
    if (!g.mcg) g.mcg.emplace();
    return draw(*g.mcg);
  } catch (...) {
    g.poisoned = true;
    throw;
  }
}

std::string_view effect_type_name(EffectType type) {
  switch (type) {
    case EffectType::Vad:
      return "Vad";
    case EffectType::Apm:
      return "Apm";
    case EffectType::Vi:
      return "Vi";
    case EffectType::Custom:
      return "Custom";
  }
  // Reached only for a value outside the listed enumerators.
  return "Custom";
}

EffectType Effect::type() const {
  return std::visit(
      Overloaded{[](const vad::VadProcessor&) { return EffectType::Vad; },
                 [](const apm::ApmEffect&) { return EffectType::Apm; },
                 [](const std::unique_ptr<voice_isolation::VoiceIsolationProcessor>&) {
                   return EffectType::Vi;
                 },
                 [](const std::unique_ptr<CustomEffect>&) { return EffectType::Custom; }},
      kind_);
}

void Effect::process(Slot& slot) {
  // VAD takes the incoming block and replaces the slot with whatever it releases, which may leave
  // the slot empty and hold audio back. APM and voice isolation work in place and skip an empty
  // slot. A custom effect gets the slot itself, empty or not.
  std::visit(Overloaded{[&](vad::VadProcessor& e) {
                          if (slot) {
                            e.push(std::move(*slot));
                            slot.reset();
                          }
                          slot = e.release();
                        },
                        [&](apm::ApmEffect& e) {
                          if (slot) e.apm.process_capture(*slot);
                        },
                        [&](std::unique_ptr<voice_isolation::VoiceIsolationProcessor>& e) {
                          if (slot) e->process(*slot);
                        },
                        [&](std::unique_ptr<CustomEffect>& e) { e->process(slot); }},
             kind_);
}

ruvo_common::json::Value Effect::dump() const {
  return std::visit(
      Overloaded{[](const vad::VadProcessor& e) { return e.dump(); },
                 [](const apm::ApmEffect& e) { return e.dump(); },
                 [](const std::unique_ptr<voice_isolation::VoiceIsolationProcessor>& e) {
                   return e->dump();
                 },
                 [](const std::unique_ptr<CustomEffect>& e) { return e->dump(); }},
      kind_);
}

// Each accessor returns null when the effect holds a different kind.
voice_isolation::VoiceIsolationProcessor* Effect::vi() {
  auto* p = std::get_if<std::unique_ptr<voice_isolation::VoiceIsolationProcessor>>(&kind_);
  return p != nullptr ? p->get() : nullptr;
}

vad::VadProcessor* Effect::vad() { return std::get_if<vad::VadProcessor>(&kind_); }

apm::ApmEffect* Effect::apm() { return std::get_if<apm::ApmEffect>(&kind_); }

CustomEffect* Effect::custom() {
  auto* p = std::get_if<std::unique_ptr<CustomEffect>>(&kind_);
  return p != nullptr ? p->get() : nullptr;
}

}  // namespace zef::audio::pipeline::effect
