// The receiving audio engine on hostile datagrams: a decoder whose layout (stereo or mono) the
// first byte picks takes a series of datagram bodies, without session prefix ([length byte]
// [that many bytes] each); after a body of odd length it renders one 20-ms block (three at
// most), so that whatever reached the jitter buffer is decoded or concealed. Nothing may
// crash, and rendering always fills its block.
//
// The output rate is the engine's own 48 kHz. The application picks the rate, a peer cannot,
// and the resampler's work does not depend on what arrives (a fixed amount of audio per block),
// so other rates add no state reachable from the datagrams; the resampler has its own tests.
// Creating a converter for another rate would cost more than the rest of the run.
#include <cstdint>
#include <span>
#include <vector>
#include <zef/audio/pipeline/decoder.hpp>

#include "../../common/fuzz/check.hpp"

using ruvo_common::fuzz::check;
using zef::audio::pipeline::decoder::Decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::uint32_t rate = 48000;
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
