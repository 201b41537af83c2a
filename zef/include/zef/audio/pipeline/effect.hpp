// Effect: what one slot of an effect chain holds, a tagged union over the effect kinds, with
// its identifier (EffectId, drawn from one process-wide generator) and its kind (EffectType).
// Effect dispatches a block's processing and the diagnostic dump to the effect of its kind.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/random.hpp>
#include <string_view>
#include <variant>
#include <zef/audio/apm.hpp>
#include <zef/audio/block.hpp>
#include <zef/audio/vad.hpp>
#include <zef/audio/voice_isolation.hpp>

namespace zef::audio::pipeline::effect {

// What flows through a chain: a block, or none when an effect holds blocks back.
using Slot = std::optional<block::Block>;

// Names one effect for the life of its chain: never 0, always below 2^31.
struct EffectId {
  std::uint32_t value = 0;

  // Draws a fresh identifier from the process-wide generator (seeded from the operating
  // system on first use). Called only when an effect enters a chain, under the chain's lock.
  static EffectId generate();
  // The rule behind generate(): the next value of `generator` that is not 0.
  static EffectId draw(ruvo_common::congruent_generators::MCG31& generator);

  friend constexpr auto operator<=>(EffectId, EffectId) = default;
};

// The kind of an effect, numbered like the variants of Effect.
enum class EffectType : std::uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

// "Vad", "Apm", "Vi", "Custom".
std::string_view effect_type_name(EffectType type);

// An effect supplied from outside the engine; nothing in the engine creates one.
class CustomEffect {
 public:
  virtual ~CustomEffect() = default;
  // Runs on the chain's slot exactly like Effect::process: may read, change, take or fill it.
  virtual void process(Slot& slot) = 0;
  virtual ruvo_common::json::Value dump() const = 0;
};

class Effect {
 public:
  explicit Effect(vad::VadProcessor vad) : kind_(std::move(vad)) {}
  explicit Effect(apm::ApmEffect apm) : kind_(std::move(apm)) {}
  explicit Effect(std::unique_ptr<voice_isolation::VoiceIsolationProcessor> vi)
      : kind_(std::move(vi)) {}
  explicit Effect(std::unique_ptr<CustomEffect> custom) : kind_(std::move(custom)) {}

  EffectType type() const;
  // Never fails a block: an effect's own failures stay inside the effect.
  void process(Slot& slot);
  // One JSON object (key-sorted) describing the effect's state.
  ruvo_common::json::Value dump() const;

  // The effect of that kind, or nullptr for the other kinds.
  vad::VadProcessor* vad();
  apm::ApmEffect* apm();
  voice_isolation::VoiceIsolationProcessor* vi();
  CustomEffect* custom();

 private:
  // The voice-activity, audio-processing and voice-isolation kinds take their places in front
  // of the custom kind, in EffectType order.
  std::variant<vad::VadProcessor, apm::ApmEffect,
               std::unique_ptr<voice_isolation::VoiceIsolationProcessor>,
               std::unique_ptr<CustomEffect>>
      kind_;
};

}  // namespace zef::audio::pipeline::effect

template <>
struct fmt::formatter<zef::audio::pipeline::effect::EffectId> : fmt::formatter<std::uint32_t> {
  template <class Ctx>
  auto format(zef::audio::pipeline::effect::EffectId id, Ctx& ctx) const {
    return fmt::formatter<std::uint32_t>::format(id.value, ctx);
  }
};

template <>
struct fmt::formatter<zef::audio::pipeline::effect::EffectType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zef::audio::pipeline::effect::EffectType type, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        zef::audio::pipeline::effect::effect_type_name(type), ctx);
  }
};
