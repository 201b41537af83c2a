// Pipeline: the effect chain of one voice encoder or decoder, an ordered list of effects that
// each 20-ms block passes through front to back. Shared (std::shared_ptr) between the codec and
// every Python handle; one lock guards the list and is held for every operation and for the
// whole pass of one block, so a reconfiguration lands between two blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <zef/audio/pipeline/effect.hpp>

namespace zef::audio::pipeline {

enum class PipelineErrorKind {
  IndexOutOfBounds,
  EffectNotFound,
  LockPoisoned,
  AudioProcessingFailed,
  VoiceIsolationFailed,
};
using PipelineError = ruvo_common::BasicError<PipelineErrorKind>;

// "index {index} out of bounds for {name} (max: {count})"
PipelineError index_out_of_bounds(std::string_view name, std::uint64_t index, std::size_t count);
// "effect with id {} not found"
PipelineError effect_not_found(effect::EffectId id);
// "lock poisoned"
PipelineError lock_poisoned();
// The voice isolation error's own text.
PipelineError voice_isolation_failed(const voice_isolation::Error& error);

class Pipeline {
 public:
  struct Entry {
    effect::EffectId id;
    effect::Effect effect;
  };

  static std::shared_ptr<Pipeline> create() { return std::make_shared<Pipeline>(); }

  // Builds a voice isolation effect (loading or sharing the model, before the lock is taken),
  // then inserts it; a build failure is VoiceIsolationFailed, reported before the index is
  // looked at.
  [[nodiscard]] std::expected<effect::EffectId, PipelineError> insert_vi(
      std::uint64_t index, bool enabled, float attenuation_limit_db);
  // Inserts at `index` (0 prepends, the count appends) under a freshly drawn id.
  [[nodiscard]] std::expected<effect::EffectId, PipelineError> insert(std::uint64_t index,
                                                                      effect::Effect effect);
  // Builds the voice activity effect (before taking the lock), then inserts it.
  [[nodiscard]] std::expected<effect::EffectId, PipelineError> insert_vad(
      std::uint64_t index, vad::VadProcessorConfig config);
  // Builds the audio processing instance and its playback resampler, then inserts them.
  [[nodiscard]] std::expected<effect::EffectId, PipelineError> insert_apm(
      std::uint64_t index, std::uint32_t playback_sample_rate, bool playback_stereo,
      apm::ApmSettings settings);
  [[nodiscard]] std::expected<void, PipelineError> remove(effect::EffectId id);
  // `new_index` counts positions before the move (0 to the count): the effect ends up in front
  // of the one that stood there, or last.
  [[nodiscard]] std::expected<void, PipelineError> move(effect::EffectId id,
                                                        std::uint64_t new_index);
  [[nodiscard]] std::expected<effect::EffectId, PipelineError> get_id(std::uint64_t index) const;
  [[nodiscard]] std::expected<std::size_t, PipelineError> get_index(effect::EffectId id) const;
  // 0 on a poisoned chain.
  std::size_t len() const;
  // Runs every effect on one slot, first to last; an empty chain returns the slot unchanged.
  [[nodiscard]] std::expected<effect::Slot, PipelineError> process(effect::Slot block);
  // An array of the effects' dumps in chain order (ids not included). A poisoned chain still
  // shows what it holds: the dump is a diagnostic and changes nothing.
  ruvo_common::json::Value dump() const;

  [[nodiscard]] static std::expected<std::size_t, PipelineError> find_index(
      const std::vector<Entry>& entries, effect::EffectId id);

  // Runs `action` (Effect& -> std::expected<T, E>, E constructible from PipelineError) on the
  // effect with that id while the lock is held.
  template <class Action>
  auto update_effect(effect::EffectId id, Action&& action)
      -> std::invoke_result_t<Action&, effect::Effect&>;

 private:
  // Marks the chain poisoned for good when a fault unwinds through a locked operation.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

   private:
    bool& poisoned_;
    int exceptions_;
  };

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<Entry> entries_;
};

template <class Action>
auto Pipeline::update_effect(effect::EffectId id, Action&& action)
    -> std::invoke_result_t<Action&, effect::Effect&> {
  using Result = std::invoke_result_t<Action&, effect::Effect&>;
  using E = typename Result::error_type;
  static_assert(std::is_constructible_v<E, PipelineError>);
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(E(lock_poisoned()));
  auto index = find_index(entries_, id);
  if (!index) return std::unexpected(E(std::move(index.error())));
  PoisonOnUnwind guard(poisoned_);
  return action(entries_[*index].effect);
}

}  // namespace zef::audio::pipeline
