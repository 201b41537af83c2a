// The receiving audio engine on hostile datagrams: a decoder made from the first byte (rate,
// stereo) takes a series of datagrams ([length byte][that many bytes] each); after a datagram
// of odd length it renders one 20-ms block (three at most), so that whatever reached the jitter
// buffer is decoded, concealed and resampled. Nothing may crash, and rendering always fills its
// block.
#include <cstdint>
#include <span>
#include <vector>
#include <zef/audio/pipeline/decoder.hpp>

#include "../../common/fuzz/check.hpp"

using ruvo_common::fuzz::check;
using zef::audio::pipeline::decoder::Decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kRates[] = {8000, 16000, 24000, 44100, 48000};
  const std::uint32_t rate = kRates[(data[0] >> 1) % std::size(kRates)];
  const bool stereo = (data[0] & 1) != 0;
  auto decoder = Decoder::create(rate, stereo);
  check(decoder.has_value());
  std::vector<float> block(rate / 50 * (stereo ? 2 : 1));

  std::span<const std::uint8_t> rest(data + 1, size - 1);
  // At most 16 datagrams and 3 rendered blocks per input keep each run short.
  int renders = 0;
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto datagram = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    const std::uint64_t before = decoder->active_channels();
    auto changed = decoder->push(datagram);
    if (changed && !*changed) check(decoder->active_channels() == before);
    if (n % 2 == 1 && renders++ < 3) (void)decoder->pop(block);
  }
  return 0;
}
