/*
 * Encodes, sizes, decodes and prints HTTP/3 SETTINGS through one table, kFields, which ties each
 * identifier to a member pointer of Settings and a name. encode and size both skip zero values, so
 * a zero setting is never sent. decode skips identifiers it does not list and refuses a listed
 * identifier that appears twice.
 */
#include <fmt/format.h>

#include <array>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/varint.hpp>

namespace ruvo_common::h3 {
namespace {

struct Field {
  std::uint64_t id;
  std::uint64_t Settings::*member;
  const char* name;
};

// The order here sets the order on the wire and in the debug output.
constexpr std::array<Field, 8> kFields{{
    {Settings::kQpackMaxTableCapacity, &Settings::qpack_max_table_capacity,
     "qpack_max_table_capacity"},
    {Settings::kMaxFieldSectionSize, &Settings::max_field_section_size, "max_field_section_size"},
    {Settings::kQpackBlockedStreams, &Settings::qpack_blocked_streams, "qpack_blocked_streams"},
    {Settings::kEnableConnectProtocol, &Settings::enable_connect_protocol,
     "enable_connect_protocol"},
    {Settings::kH3Datagram, &Settings::h3_datagram, "h3_datagram"},
    {Settings::kH3DatagramDraft4, &Settings::h3_datagram_draft4, "h3_datagram_draft4"},
    {Settings::kEnableWebtransportDraft4, &Settings::enable_webtransport_draft4,
     "enable_webtransport_draft4"},
    {Settings::kWebtransportMaxSessions, &Settings::webtransport_max_sessions,
     "webtransport_max_sessions"},
}};

}  // namespace

// The client advertises extended CONNECT, both datagram identifiers, WebTransport, and one
// WebTransport session; every other setting stays zero and is not sent.
Settings Settings::client() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

void Settings::encode(std::vector<std::uint8_t>& out) const {
  for (const Field& f : kFields) {
    const std::uint64_t value = this->*f.member;
    if (value == 0) continue;
    VarInt::from_checked(f.id).encode(out);
    VarInt::from_checked(value).encode(out);
  }
}

std::size_t Settings::size() const {
  std::size_t n = 0;
  for (const Field& f : kFields) {
    const std::uint64_t value = this->*f.member;
    // This must count exactly what encode writes, so it applies the same rule of skipping zero
    // values.
    if (value != 0) n += VarInt::size_of(f.id) + VarInt::size_of(value);
  }
  return n;
}

std::expected<Settings, SettingsError> Settings::decode(std::span<const std::uint8_t> payload) {
  Settings s;
  std::array<bool, kFields.size()> seen{};
  // Each pass reads one identifier and value pair of varints; a truncated pair is reported as
  // Invalid.
  while (!payload.empty()) {
    auto id = VarInt::decode(payload);
    if (!id) return std::unexpected(SettingsError(SettingsErrorKind::Invalid, "invalid format"));
    payload = payload.subspan(id->size);
    auto value = VarInt::decode(payload);
    if (!value) {
      return std::unexpected(SettingsError(SettingsErrorKind::Invalid, "invalid format"));
    }
    payload = payload.subspan(value->size);
    // An identifier that is not in kFields matches nothing and is skipped.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].id != id->value) continue;
      if (seen[i]) {
        return std::unexpected(SettingsError(SettingsErrorKind::Repeated,
                                             fmt::format("0x{:x} was repeated", id->value)));
      }
      // Repeats are tracked per kFields index, so a second copy of a known identifier fails even
      // when it carries the same value.
      seen[i] = true;
      s.*kFields[i].member = value->value;
    }
  }
  return s;
}

std::string Settings::debug() const {
  std::string out = "Settings { ";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}: {}", kFields[i].name, this->*kFields[i].member);
  }
  out += " }";
  return out;
}

}  // namespace ruvo_common::h3
