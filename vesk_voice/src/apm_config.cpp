/*
 * Exposes ApmConfig to Python as VeskApmConfig, with three boolean members and two enum-valued
 * properties. The enum settings are stored as the member's small integer code and turned back into
 * enum members when read. to_settings maps those codes onto the engine's ApmSettings, shifting
 * each code down by one. convert checks a Python argument's type and writes the converted settings
 * through ConfigArg.
 */
#include "apm_config.hpp"

#include <optional>

#include "enums.hpp"
#include "py/convert.hpp"

namespace vesk_voice::apm_config {
namespace {

using NsLevel = enums::MemberOf<enums::noise_suppression_level>;
using GcVersion = enums::MemberOf<enums::gain_controller_version>;

// Backs the Python constructor: an omitted boolean becomes false, and an omitted enum leaves its
// field at 0, which the header lists as the None member.
ApmConfig create(std::optional<bool> echo_canceller, std::optional<bool> high_pass_filter,
                 std::optional<bool> transient_suppressor, std::optional<NsLevel> ns,
                 std::optional<GcVersion> gc) {
  ApmConfig c;
  c.echo_canceller = echo_canceller.value_or(false);
  c.high_pass_filter = high_pass_filter.value_or(false);
  c.transient_suppressor = transient_suppressor.value_or(false);
  // The field keeps only the member's integer code, not the Python enum object.
  if (ns) c.noise_suppression_level = ns->value;
  if (gc) c.gain_controller_version = gc->value;
  return c;
}

// Only noise suppression is set; every other field keeps the struct default, so all three booleans
// are off and the gain controller code is 0.
PyObject* with_noise_suppression(NsLevel level) {
  ApmConfig c;
  c.noise_suppression_level = level.value;
  return py::Class<ApmConfigSpec>::wrap(c);
}

// Hands back the enum member for the stored code, so Python reads a VeskNoiseSuppressionLevel
// member rather than a bare integer.
PyObject* get_ns(const ApmConfig& c) {
  return enums::noise_suppression_level().member(c.noise_suppression_level);
}
void set_ns(ApmConfig& c, NsLevel v) { c.noise_suppression_level = v.value; }
PyObject* get_gc(const ApmConfig& c) {
  return enums::gain_controller_version().member(c.gain_controller_version);
}
void set_gc(ApmConfig& c, GcVersion v) { c.gain_controller_version = v.value; }

}  // namespace

void ApmConfigSpec::define(py::Builder<ApmConfigSpec>& c) {
  // The "..." defaults only appear in the signature text; create still stores code 0 when either
  // enum argument is omitted.
  c.constructor<&create>({{"echo_canceller", "False"},
                          {"high_pass_filter", "False"},
                          {"transient_suppressor", "False"},
                          {"noise_suppression_level", "..."},
                          {"gain_controller_version", "..."}},
                         "noise_suppression_level and gain_controller_version default to the None\n"
                         "members of VeskNoiseSuppressionLevel and VeskGainControllerVersion (both "
                         "off).");
  c.static_method<&with_noise_suppression>(
      "with_noise_suppression", {"level"},
      "Create a configuration with noise suppression enabled.");
  c.member<&ApmConfig::echo_canceller>("echo_canceller", "Enable echo cancellation");
  c.member<&ApmConfig::high_pass_filter>("high_pass_filter", "Enable high-pass filter");
  c.member<&ApmConfig::transient_suppressor>("transient_suppressor",
                                             "Enable transient suppression");
  c.property<&get_ns, &set_ns>("noise_suppression_level", "Noise suppression level");
  c.property<&get_gc, &set_gc>("gain_controller_version", "Gain controller version");
}

zef::audio::apm::ApmSettings to_settings(const ApmConfig& c) {
  using namespace zef::audio::apm;
  ApmSettings s;
  s.high_pass_filter_enabled = c.high_pass_filter;
  s.transient_suppression_enabled = c.transient_suppressor;
  s.echo_canceller_enabled = c.echo_canceller;
  // Codes 1 to 4 map to engine values 0 to 3, so stored 3 becomes 2. Code 0 (None) or any code
  // outside that range leaves the field as ApmSettings sets it by default.
  if (c.noise_suppression_level >= 1 && c.noise_suppression_level <= 4) {
    s.noise_suppression_level = static_cast<NoiseSuppressionLevel>(c.noise_suppression_level - 1);
  }
  // V1 (code 1) becomes 0 and V2 (code 2) becomes 1; code 0 leaves the default in place.
  if (c.gain_controller_version >= 1 && c.gain_controller_version <= 2) {
    s.gain_controller_version = static_cast<GainControllerVersion>(c.gain_controller_version - 1);
  }
  return s;
}

bool convert(PyObject* obj, ConfigArg out) {
  // On a wrong type, check_instance sets the error and `out` is left untouched.
  if (!py::check_instance(obj, apm_config_class(), "VeskApmConfig")) return false;
  // The settings are copied out at call time, so later changes to the Python object do not reach
  // `out`.
  out.out = to_settings(py::Class<ApmConfigSpec>::state(obj));
  return true;
}

}  // namespace vesk_voice::apm_config
