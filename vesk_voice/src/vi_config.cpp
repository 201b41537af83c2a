/*
 * Registers VeskViConfig: its constructor starts from ViConfig's defaults and replaces only the
 * arguments given, and both fields are exposed directly as read-write members.
 */
#include "vi_config.hpp"

#include <optional>

namespace vesk_voice::pipeline {
namespace {

ViConfig create(std::optional<bool> enabled, std::optional<float> attenuation_limit_db) {
  ViConfig c;
  // value_or keeps the struct's default (enabled, 100 dB) for an omitted argument.
  c.enabled = enabled.value_or(c.enabled);
  c.attenuation_limit_db = attenuation_limit_db.value_or(c.attenuation_limit_db);
  return c;
}

}  // namespace

void ViConfigSpec::define(py::Builder<ViConfigSpec>& c) {
  c.constructor<&create>(
      {{"enabled", "True"}, {"attenuation_limit_db", "100.0"}},
      "Create a new voice isolation configuration.\n\n"
      "Args:\n"
      "    enabled: Whether the effect is active\n"
      "    attenuation_limit_db: Upper bound for how much background sound is attenuated, in dB");
  c.member<&ViConfig::enabled>("enabled", "Whether the effect is active");
  c.member<&ViConfig::attenuation_limit_db>(
      "attenuation_limit_db", "Upper bound for how much background sound is attenuated, in dB");
}

}  // namespace vesk_voice::pipeline
