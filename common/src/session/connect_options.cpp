/*
 * Reads a ConnectOptions from a JSON record with two optional boolean fields, keeping the default
 * of any field that is absent or null.
 */
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/session/connect_options.hpp>

namespace ruvo_common::session {

[[nodiscard]] std::expected<quic::connect::ConnectOptions, json::Error> connect_options_from_json(
    const json::Value& v) {
  static constexpr json::de::Field kFields[] = {
      {.name = "allow_invalid_certificates", .required = false, .default_in_array = true},
      {.name = "allow_invalid_hostnames", .required = false, .default_in_array = true},
  };
  static constexpr json::de::Record kRecord{"struct ConnectOptions",
                                            "struct ConnectOptions with 2 elements", kFields};
  quic::connect::ConnectOptions out;
  auto r = json::de::read_record(
      v, kRecord, [&](std::size_t i, const json::Value& item) -> std::expected<void, json::Error> {
        if (item.type() == json::Value::Type::Null) return {};
        auto b = json::de::read_bool(item);
        if (!b) return std::unexpected(std::move(b.error()));
        (i == 0 ? out.allow_invalid_certificates : out.allow_invalid_hostnames) = *b;
        return {};
      });
  // Any field error from read_record is passed up, and no options are returned.
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace ruvo_common::session
