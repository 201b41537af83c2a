// Claims: the JSON object in the middle part of an access token: whom it is for, which rooms
// it opens, which server to contact, its purpose and audience, and when it is valid. Read
// whenever a token is parsed; never written by this system (signers get the claims text
// ready-made).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/one_or_many.hpp>
#include <ruvo_common/time.hpp>
#include <ruvo_common/token/error.hpp>
#include <ruvo_common/uri.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::token {

using one_or_many::OneOrMany;

// The token's purpose; written "connect".
enum class Subject : std::uint8_t { Connect };
// The kinds of server a token is meant for; written "sfu" and "gateway".
enum class Audience : std::uint8_t { Sfu, Gateway };

std::string_view to_string(Subject s);
std::string_view to_string(Audience a);

struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid{std::string()};
  std::optional<std::string> nsp;
  std::optional<std::string> adr;
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<time::UtcDateTime> exp;
  std::optional<time::UtcDateTime> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<time::UtcDateTime> tsp;
  std::optional<api::PeerId> pid;

  // Reads the claims JSON (an object keyed by claim name, or an array of the claims in order).
  [[nodiscard]] static std::expected<Claims, json::Error> from_json(std::string_view text);
  [[nodiscard]] static std::expected<Claims, json::Error> from_json(
      std::span<const std::uint8_t> bytes) {
    return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  [[nodiscard]] static std::expected<Claims, json::Error> from_value(const json::Value& value);

  // "https://" + adr as a URI; none without "adr" or when that does not parse.
  std::optional<uri::Uri> uri() const;
  // Whether `audience` is among "aud"; `if_absent` when there is no "aud".
  bool is_in_audience(Audience audience, bool if_absent) const;
  // Same uid, cid, nsp, adr, ups, rid, sub (form and count), aud and tgs; times and pid are not
  // compared.
  bool is_similar(const Claims& other) const;

  // The claim checks: subject, audience, not-before, expiry, in this order. `now` defaults to
  // the current time, read once. With leeway 0 a token is expired at the very second of "exp"
  // and not yet valid at any instant before "nbf".
  [[nodiscard]] std::expected<void, TokenError> verify(
      time::Duration leeway, Audience audience,
      std::optional<time::UtcDateTime> now = std::nullopt) const;
};

}  // namespace ruvo_common::token
