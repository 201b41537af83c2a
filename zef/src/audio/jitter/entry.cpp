/*
 * Serializes a jitter entry to one JSON object. The output holds the header fields, the payload as
 * padded base64, the round-trip hint split into secs and non-negative nanos, and qos as an array
 * of numbers or null. append_json_number is also used for the logger's dump lines.
 */
#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <zef/audio/jitter/entry.hpp>

namespace zef::audio::jitter {
namespace {

// Standard base64 with '=' padding, where every 3 bytes become 4 characters. Two leftover bytes
// give 3 characters and '=', and one leftover byte gives 2 characters and '=='.
void append_base64(std::string& out, std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest != 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {  // JSON has no NaN or infinity
    out += "null";
    return;
  }
  // Only the text just written is searched, so a '.' or 'e' earlier in out cannot suppress the
  // suffix.
  auto start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // A float stays a float when read back: 2.0 is written "2.0", not "2".
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

std::string to_json(const JitterEntry& entry) {
  std::string out;
  // Reserves room for the fixed fields plus the base64 growth of 4 characters per 3 bytes.
  out.reserve(160 + entry.payload.size() * 4 / 3);
  auto it = std::back_inserter(out);
  fmt::format_to(it, R"({{"ssrc_id":{},"sequence_number":{},"time_point":{},"payload":")",
                 entry.ssrc_id, entry.sequence_number, entry.time_point);
  append_base64(out, entry.payload.span());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.full_rtt_hint);
  auto nanos = (entry.full_rtt_hint - secs).count();
  // Example: -1.5 s truncates to -1 s and -500000000 ns, which is adjusted to -2 s and 500000000
  // ns.
  if (nanos < 0) {  // a negative hint: whole seconds down, nanoseconds non-negative
    secs -= std::chrono::seconds(1);
    nanos += 1'000'000'000;
  }
  fmt::format_to(it, R"(","is_end_of_spurt":{},"full_rtt_hint":{{"secs":{},"nanos":{}}},"qos":)",
                 entry.is_end_of_spurt, secs.count(), nanos);
  if (!entry.qos) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < entry.qos->size(); ++i) {
      if (i != 0) out += ',';
      append_json_number(out, (*entry.qos)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace zef::audio::jitter
