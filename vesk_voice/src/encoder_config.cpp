/*
 * Gives VeskAudioEncoderConfig its Python constructor, two preset constructors and its attributes,
 * all backed by EncoderConfig. A bitrate from Python passes through the Bitrate conversion in both
 * the constructor and the setter, so a stored value never exceeds kMaxBitrate. In the constructor
 * the default bitrate depends on the stereo choice of the same call, while the presets fix
 * everything except the sample rate.
 */
#include "encoder_config.hpp"

#include <limits>
#include <optional>

namespace vesk_voice::encoder_config {
namespace {

// 2^31 - 1, the largest value that stays positive as an int32.
constexpr uint32_t kMaxBitrate = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// A bit rate as libopus can take it: an unsigned number below 2^31.
struct Bitrate {
  uint32_t value = 0;
};
// Converts to u32 first, which rejects negatives and non-ints, then checks the range. For example,
// 3000000000 is a valid u32 but exceeds kMaxBitrate, so it raises.
[[nodiscard]] bool convert(PyObject* obj, Bitrate& out) {
  uint32_t v = 0;
  if (!py::convert(obj, v)) return false;
  if (v > kMaxBitrate) {
    py::raise_int_range();
    return false;
  }
  out.value = v;
  return true;
}

// The constructor's bitrate_bps: None picks the rate for the layout of the same call.
struct BitrateOrNone {
  std::optional<uint32_t> value;
};
// None leaves value empty, and the constructor then picks the default.
[[nodiscard]] bool convert(PyObject* obj, BitrateOrNone& out) {
  if (obj == Py_None) return true;
  Bitrate b;
  if (!convert(obj, b)) return false;
  out.value = b.value;
  return true;
}

// Stereo is resolved before the bitrate default. For example, stereo=True with bitrate_bps=None
// gives 128000, and stereo=True with 64000 keeps 64000; an explicit 0 is kept too, since only an
// empty value falls back.
EncoderConfig create(std::optional<uint32_t> sample_rate, std::optional<bool> stereo,
                     std::optional<bool> application_voip, std::optional<BitrateOrNone> bitrate,
                     std::optional<uint32_t> packet_loss_perc,
                     std::optional<uint64_t> position_update_interval_ms) {
  EncoderConfig c;
  c.sample_rate = sample_rate.value_or(c.sample_rate);
  c.stereo = stereo.value_or(c.stereo);
  c.application_voip = application_voip.value_or(c.application_voip);
  c.bitrate_bps = c.stereo ? 128000 : 32000;
  if (bitrate && bitrate->value) c.bitrate_bps = *bitrate->value;
  c.packet_loss_perc = packet_loss_perc.value_or(c.packet_loss_perc);
  // 0 turns the periodic resend off; create in the encoder then passes no interval to the engine.
  c.position_update_interval_ms = position_update_interval_ms.value_or(0);
  return c;
}

// The static constructors: a rate, everything else fixed.
template <bool Stereo>
EncoderConfig preset(uint32_t sample_rate) {
  EncoderConfig c;
  c.sample_rate = sample_rate;
  c.stereo = Stereo;
  c.application_voip = !Stereo;
  c.bitrate_bps = Stereo ? 128000 : 32000;
  c.packet_loss_perc = 15;
  c.position_update_interval_ms = 0;
  return c;
}

// Returns a new Python object holding a copy of c, or nullptr with an error set.
PyObject* wrap(EncoderConfig c) { return py::Class<EncoderConfigSpec>::wrap(c); }
PyObject* voice_mono(uint32_t sample_rate) { return wrap(preset<false>(sample_rate)); }
PyObject* music_stereo(uint32_t sample_rate) { return wrap(preset<true>(sample_rate)); }

uint32_t get_bitrate(const EncoderConfig& c) { return c.bitrate_bps; }
// Reached only with a value that passed the Bitrate conversion, so assigning out of range from
// Python raises.
void set_bitrate(EncoderConfig& c, Bitrate b) { c.bitrate_bps = b.value; }

}  // namespace

// Registers the constructor, presets and attributes; bitrate_bps is a property rather than a plain
// member so that its setter checks the range.
void EncoderConfigSpec::define(py::Builder<EncoderConfigSpec>& c) {
  c.constructor<&create>(
      {{"sample_rate", "48000"},
       {"stereo", "False"},
       {"application_voip", "True"},
       {"bitrate_bps", "None"},
       {"packet_loss_perc", "15"},
       {"position_update_interval_ms", "0"}},
      "Create a new encoder configuration.\n\n"
      "Args:\n"
      "    sample_rate: Input sample rate in Hz (will be resampled internally)\n"
      "    stereo: Whether input audio is stereo\n"
      "    application_voip: Whether to optimize for voice (VoIP) or music/audio\n"
      "    bitrate_bps: Target bitrate in bits per second (None: 128000 for stereo, 32000 for\n"
      "        mono)\n"
      "    packet_loss_perc: Expected packet loss percentage (for FEC tuning)\n"
      "    position_update_interval_ms: Interval in milliseconds at which positions are re-sent\n"
      "        even without changes; 0 disables periodic updates");
  c.static_method<&voice_mono>("voice_mono", {"sample_rate"},
                               "Create configuration optimized for mono voice.");
  c.static_method<&music_stereo>("music_stereo", {"sample_rate"},
                                 "Create configuration optimized for stereo music/audio.");
  c.member<&EncoderConfig::sample_rate>("sample_rate",
                                        "Input sample rate in Hz (will be resampled internally)");
  c.member<&EncoderConfig::stereo>("stereo", "Whether input audio is stereo");
  c.member<&EncoderConfig::application_voip>("application_voip",
                                             "Whether to optimize for voice (VoIP) or music/audio");
  c.property<&get_bitrate, &set_bitrate>("bitrate_bps", "Target bitrate in bits per second");
  c.member<&EncoderConfig::packet_loss_perc>("packet_loss_perc",
                                             "Expected packet loss percentage (for FEC tuning)");
  c.member<&EncoderConfig::position_update_interval_ms>(
      "position_update_interval_ms",
      "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
      "periodic updates so positions only go out when they change");
}

}  // namespace vesk_voice::encoder_config
