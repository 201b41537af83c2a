/*
 * Builds an audio block with a heap buffer of kSamplesPerBlock samples. Each block carries
 * wall-clock stamps in seconds as doubles: one at construction, and more as callers add them.
 */
#include <chrono>
#include <stdexcept>
#include <zef/audio/block.hpp>

#include "audio/fault.hpp"

namespace zef::audio::block {

Block::Block() : samples_(std::make_unique<float[]>(kSamplesPerBlock)) {
  qos_timestamps_.reserve(5);
  add_qos_timestamp();
}

void Block::add_qos_timestamp() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // A clock before the epoch breaks an invariant and is thrown as a fault.
  if (since_epoch.count() < 0) fault("broken system time");
  // The time is split into whole seconds and a nanosecond remainder before both are combined into
  // one double.
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  qos_timestamps_.push_back(static_cast<double>(secs.count()) +
                            static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace zef::audio::block
