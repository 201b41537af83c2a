/*
 * Gives VeskAudioDecoderConfig its Python constructor and two attributes, both backed by
 * DecoderConfig.
 */
#include "decoder_config.hpp"

namespace vesk_voice::decoder {
namespace {

// Each omitted argument keeps the struct default of 48000 Hz mono; no range check is made here.
DecoderConfig create(std::optional<uint32_t> sample_rate, std::optional<bool> stereo) {
  DecoderConfig config;
  if (sample_rate) config.sample_rate = *sample_rate;
  if (stereo) config.stereo = *stereo;
  return config;
}

}  // namespace

void DecoderConfigSpec::define(py::Builder<DecoderConfigSpec>& c) {
  // The default strings are what Python shows as the parameters' defaults.
  c.constructor<&create>({{"sample_rate", "48000"}, {"stereo", "False"}},
                         "Create a new decoder configuration.\n\n"
                         "Args:\n"
                         "    sample_rate: Output sample rate in Hz (default: 48000)\n"
                         "    stereo: Whether to output stereo (default: False)");
  c.member<&DecoderConfig::sample_rate>("sample_rate", "Output sample rate in Hz");
  c.member<&DecoderConfig::stereo>("stereo", "Whether output should be stereo");
}

}  // namespace vesk_voice::decoder
