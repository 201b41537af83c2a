// Settings: the payload of an HTTP/3 SETTINGS frame (RFC 9114 section 7.2.4), the eight
// settings this system sends or inspects. A value of 0 stands for an absent setting: it is not
// sent, and a received 0 cannot be told from a setting never received.
//
// Encoding writes, in field order, identifier and value (both VarInts) of every non-zero field.
// Decoding accepts any payload of identifier/value pairs; unknown identifiers (reserved, HTTP/2,
// future ones) are skipped, a known identifier given twice is `Repeated` (even when a value is
// 0), a pair cut short is `Invalid`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ruvo_common/error.hpp>
#include <span>
#include <string>
#include <vector>

namespace ruvo_common::h3 {

enum class SettingsErrorKind { Invalid, Repeated };
// Invalid: "invalid format"; Repeated: "0x{:x} was repeated" (e.g. "0x8 was repeated").
using SettingsError = BasicError<SettingsErrorKind>;

struct Settings {
  static constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
  static constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
  static constexpr std::uint64_t kQpackBlockedStreams = 0x07;
  static constexpr std::uint64_t kEnableConnectProtocol = 0x08;
  static constexpr std::uint64_t kH3Datagram = 0x33;
  static constexpr std::uint64_t kH3DatagramDraft4 = 0xFFD277;
  static constexpr std::uint64_t kEnableWebtransportDraft4 = 0x2B603742;
  static constexpr std::uint64_t kWebtransportMaxSessions = 0xC671706A;

  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t max_field_section_size = 0;
  std::uint64_t qpack_blocked_streams = 0;
  std::uint64_t enable_connect_protocol = 0;
  std::uint64_t h3_datagram = 0;
  std::uint64_t h3_datagram_draft4 = 0;
  std::uint64_t enable_webtransport_draft4 = 0;
  std::uint64_t webtransport_max_sessions = 0;

  // What a client of this system announces: extended CONNECT, HTTP datagrams (final and draft)
  // and WebTransport with one session; no dynamic QPACK table, no blocked streams, no
  // field-section limit. Encodes to 23 bytes.
  static Settings client();

  // Appends the payload. Every value must be below 2^62 (a programming fault otherwise).
  void encode(std::vector<std::uint8_t>& out) const;
  // Exactly the number of bytes encode() appends.
  std::size_t size() const;
  // `payload` is exactly the frame's payload.
  [[nodiscard]] static std::expected<Settings, SettingsError> decode(
      std::span<const std::uint8_t> payload);

  // HTTP datagrams are on when either datagram setting is exactly 1.
  bool datagrams_enabled() const { return h3_datagram == 1 || h3_datagram_draft4 == 1; }

  // "Settings { qpack_max_table_capacity: 0, ... }": all eight fields in order, zeros included.
  std::string debug() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace ruvo_common::h3
