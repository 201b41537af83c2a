// Block: the one unit every stage of the audio engine works on, 20 ms of 48 kHz stereo audio.
// A block is owned by one stage at a time and moved from stage to stage, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zef::audio::block {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kFramesPerBlock = 960;
inline constexpr std::size_t kSamplesPerBlock = kFramesPerBlock * kChannels;  // 1,920
inline constexpr std::uint32_t kTicksPerBlock = 1800;                         // 90 kHz clock
inline constexpr std::size_t kHalfBlockFrames = 480;

class Block {
 public:
  // Zero samples, silent false, and one QoS timestamp (the creation time).
  Block();

  Block(Block&&) noexcept = default;
  Block& operator=(Block&&) noexcept = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Appends the wall-clock time in seconds since the UNIX epoch. A clock before the epoch is
  // a fault ("broken system time").
  void add_qos_timestamp();
  const std::vector<double>& qos_timestamps() const { return qos_timestamps_; }
  // Drops the diagnostic trail (the egress side has no use for it).
  void release_qos_timestamps() { qos_timestamps_ = {}; }

  // Interleaved left/right, always exactly kSamplesPerBlock floats.
  std::span<float, kSamplesPerBlock> samples() {
    return std::span<float, kSamplesPerBlock>(samples_.get(), kSamplesPerBlock);
  }
  std::span<const float, kSamplesPerBlock> samples() const {
    return std::span<const float, kSamplesPerBlock>(samples_.get(), kSamplesPerBlock);
  }

  bool silent() const { return silent_; }
  void set_silent(bool silent) { silent_ = silent; }

 private:
  std::vector<double> qos_timestamps_;
  std::unique_ptr<float[]> samples_;
  bool silent_ = false;
};

}  // namespace zef::audio::block
