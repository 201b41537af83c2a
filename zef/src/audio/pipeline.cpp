/*
 * Keeps an ordered list of audio effects, each tagged with a generated id, and runs blocks through
 * them in list order. Every method takes the one mutex. While poisoned_ is set, each method but
 * dump returns a lock-poisoned error, and len returns zero. Effects are inserted by position,
 * located by id with a linear scan, and moved or removed by id. dump returns an array of the
 * effects' own dumps, and the small functions at the top build the error values the methods
 * return.
 */
#include <fmt/format.h>

#include <zef/audio/pipeline.hpp>

namespace zef::audio::pipeline {

namespace json = ruvo_common::json;
using effect::EffectId;

// The message names the argument and shows the list length as the max: index 7 against 3 entries
// reads "index 7 out of bounds for index (max: 3)".
PipelineError index_out_of_bounds(std::string_view name, std::uint64_t index, std::size_t count) {
  return PipelineError(PipelineErrorKind::IndexOutOfBounds,
                       fmt::format("index {} out of bounds for {} (max: {})", index, name, count));
}

PipelineError effect_not_found(EffectId id) {
  return PipelineError(PipelineErrorKind::EffectNotFound,
                       fmt::format("effect with id {} not found", id));
}

PipelineError lock_poisoned() {
  return PipelineError(PipelineErrorKind::LockPoisoned, "lock poisoned");
}

PipelineError voice_isolation_failed(const voice_isolation::Error& error) {
  return PipelineError(PipelineErrorKind::VoiceIsolationFailed, error.text());
}

// If the voice isolation processor cannot be created, that failure becomes a pipeline error before
// any lock is taken; the insert itself goes through insert, so the same bounds and poison checks
// apply.
std::expected<EffectId, PipelineError> Pipeline::insert_vi(std::uint64_t index, bool enabled,
                                                           float attenuation_limit_db) {
  auto vi = voice_isolation::VoiceIsolationProcessor::create(enabled, attenuation_limit_db);
  if (!vi) return std::unexpected(voice_isolation_failed(vi.error()));
  return insert(index, effect::Effect(std::move(*vi)));
}

// Returns the first position whose id matches, or effect-not-found; callers already hold the mutex
// when they pass entries_.
std::expected<std::size_t, PipelineError> Pipeline::find_index(const std::vector<Entry>& entries,
                                                               EffectId id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return std::unexpected(effect_not_found(id));
}

std::expected<EffectId, PipelineError> Pipeline::insert(std::uint64_t index,
                                                        effect::Effect effect) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  // index may equal the size, which appends: with 3 entries, 0 through 3 are accepted and 4 is
  // rejected.
  if (index > entries_.size())
    return std::unexpected(index_out_of_bounds("index", index, entries_.size()));
  // Built only after every check, so an early rejected return never reaches it.
  PoisonOnUnwind guard(poisoned_);
  // The id is drawn before the insert and is not compared against ids already in the list.
  const EffectId id = EffectId::generate();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index),
                  Entry{id, std::move(effect)});
  return id;
}

std::expected<EffectId, PipelineError> Pipeline::insert_vad(std::uint64_t index,
                                                            vad::VadProcessorConfig config) {
  return insert(index, effect::Effect(vad::VadProcessor(config)));
}

std::expected<EffectId, PipelineError> Pipeline::insert_apm(std::uint64_t index,
                                                            std::uint32_t playback_sample_rate,
                                                            bool playback_stereo,
                                                            apm::ApmSettings settings) {
  return insert(index,
                effect::Effect(apm::ApmEffect(playback_sample_rate, playback_stereo, settings)));
}

std::expected<void, PipelineError> Pipeline::remove(EffectId id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  auto index = find_index(entries_, id);
  if (!index) return std::unexpected(std::move(index.error()));
  PoisonOnUnwind guard(poisoned_);
  // Erasing shifts later entries down one, so indices returned earlier by get_index no longer
  // match.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*index));
  return {};
}

std::expected<void, PipelineError> Pipeline::move(EffectId id, std::uint64_t new_index) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  // As with insert, new_index may equal the size, meaning the end of the list.
  if (new_index > entries_.size()) {
    return std::unexpected(index_out_of_bounds("new_index", new_index, entries_.size()));
  }
  auto found = find_index(entries_, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::size_t j = *found;
  auto target = static_cast<std::size_t>(new_index);
  // new_index names the gap before the entry currently at that position, counted before this entry
  // is taken out.
  if (target == j) return {};
  Entry entry = std::move(entries_[j]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(j));
  // Erasing position j moves every later slot down one, so a forward move targets one less: moving
  // index 1 to new_index 5 in a 5-entry list erases it and inserts at 4, which appends it.
  if (j < target) --target;
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(target), std::move(entry));
  return {};
}

std::expected<EffectId, PipelineError> Pipeline::get_id(std::uint64_t index) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  // Unlike insert, index here must be strictly below the size.
  if (index >= entries_.size())
    return std::unexpected(index_out_of_bounds("index", index, entries_.size()));
  return entries_[static_cast<std::size_t>(index)].id;
}

std::expected<std::size_t, PipelineError> Pipeline::get_index(EffectId id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  return find_index(entries_, id);
}

std::size_t Pipeline::len() const {
  std::lock_guard lock(mutex_);
  // A poisoned pipeline reports zero entries rather than an error.
  return poisoned_ ? 0 : entries_.size();
}

std::expected<effect::Slot, PipelineError> Pipeline::process(effect::Slot block) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_poisoned());
  PoisonOnUnwind guard(poisoned_);
  // Each effect receives the slot as the previous effect left it, so an effect that empties the
  // slot changes what later effects see.
  for (Entry& entry : entries_) entry.effect.process(block);
  return block;
}

json::Value Pipeline::dump() const {
  // dump takes the mutex but does not check poisoned_, so it still lists effects after poisoning.
  std::lock_guard lock(mutex_);
  json::Array effects;
  effects.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    json::Value d = entry.effect.dump();
    // Whatever order an effect built its object in, dumps show keys in ascending order.
    if (d.is_object()) d = json::sorted_unique(std::move(d.as_object()));
    effects.push_back(std::move(d));
  }
  return effects;
}

}  // namespace zef::audio::pipeline
