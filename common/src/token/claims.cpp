/*
 * Reads token claims from JSON and checks them. de::read_record walks the kFields table and hands
 * each field's index and value to a switch in from_value, which calls a matching reader. Each
 * reader maps null to an absent value where the field allows it. The file also turns enums into
 * names, builds an https URI from adr, tests the audience, compares claims for similarity, and
 * verifies subject, audience and the nbf/exp time window.
 */
#include <fmt/format.h>

#include <array>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/token/claims.hpp>

namespace ruvo_common::token {
namespace {

namespace de = json::de;
using json::Error;
using json::Value;

constexpr std::array<std::string_view, 1> kSubjectNames{"connect"};
constexpr std::array<std::string_view, 2> kAudienceNames{"sfu", "gateway"};

// Each entry's position is its case number in from_value's switch, so the two must be reordered
// together.
constexpr de::Field kFields[] = {
    {"uid", true, false},  {"cid", false, false}, {"rid", true, false},  {"nsp", false, false},
    {"adr", false, false}, {"ups", false, false}, {"sub", false, false}, {"aud", false, false},
    {"exp", false, true},  {"nbf", false, true},  {"tgs", false, false}, {"tsp", false, true},
    {"pid", false, true},
};
constexpr de::Record kRecord{"struct Claims", "struct Claims with 13 elements", kFields};

[[nodiscard]] std::expected<std::optional<std::string>, Error> read_optional_string(
    const Value& v) {
  if (v.is_null()) return std::nullopt;
  auto s = de::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

// Accepts one string or an array of strings. A non-string element fails the whole field with the
// generic OneOrMany error rather than an error for that element.
[[nodiscard]] std::expected<OneOrMany<std::string>, Error> read_rid(const Value& v) {
  if (const std::string* s = v.if_string()) return OneOrMany<std::string>(*s);
  if (const json::Array* items = v.if_array()) {
    std::vector<std::string> many;
    many.reserve(items->size());
    for (const Value& item : *items) {
      if (!item.is_string()) return std::unexpected(de::untagged("OneOrMany"));
      many.push_back(item.as_string());
    }
    return OneOrMany<std::string>(std::move(many));
  }
  return std::unexpected(de::untagged("OneOrMany"));
}

// "sub" and "aud": null for absent, one value, or a list of values; each value a string or a
// one-entry object {"name": null}.
template <class Enum, std::size_t N>
[[nodiscard]] std::expected<std::optional<OneOrMany<Enum>>, Error> read_enum_set(
    const Value& v, const std::array<std::string_view, N>& names, std::string_view enum_name) {
  if (v.is_null()) return std::nullopt;
  // First tries the whole value as a single variant. If that fails, the error is dropped and the
  // value is tried as an array.
  auto one = de::read_unit_variant(v, names, enum_name);
  // The position in names becomes the enum value, so enum order must follow the order of the
  // names.
  if (one) return OneOrMany<Enum>(static_cast<Enum>(*one));
  if (const json::Array* items = v.if_array()) {
    std::vector<Enum> many;
    many.reserve(items->size());
    for (const Value& item : *items) {
      auto e = de::read_unit_variant(item, names, enum_name);
      if (!e) return std::unexpected(de::untagged("OneOrMany"));
      many.push_back(static_cast<Enum>(*e));
    }
    return OneOrMany<Enum>(std::move(many));
  }
  return std::unexpected(de::untagged("OneOrMany"));
}

[[nodiscard]] std::expected<std::optional<time::UtcDateTime>, Error> read_timestamp(
    const Value& v) {
  if (v.is_null()) return std::nullopt;
  constexpr std::string_view kExpected = "a unix timestamp in seconds";
  if (v.type() == Value::Type::UInt) {
    std::uint64_t n = v.as_u64();
    // Checking the bound before the cast keeps unsigned values above the signed range from
    // wrapping to negative.
    if (n <= static_cast<std::uint64_t>(time::UtcDateTime::kMaxTimestamp)) {
      return time::UtcDateTime::from_timestamp(static_cast<std::int64_t>(n));
    }
    return std::unexpected(de::custom(fmt::format("value is not a legal timestamp: {}", n)));
  }
  if (v.type() == Value::Type::Int) {
    auto t = time::UtcDateTime::from_timestamp(v.as_i64());
    if (t) return t;
    return std::unexpected(
        de::custom(fmt::format("value is not a legal timestamp: {}", v.as_i64())));
  }
  return std::unexpected(de::invalid_type(v, kExpected));
}

[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, Error> read_tags(
    const Value& v) {
  if (v.is_null()) return std::nullopt;
  const json::Array* items = v.if_array();
  if (!items) return std::unexpected(de::invalid_type(v, "a sequence"));
  std::vector<std::string> tags;
  tags.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto s = de::read_string((*items)[i]);
    // Tags the element's error with its index.
    if (!s) return std::unexpected(std::move(s.error()).within(i));
    tags.push_back(std::move(*s));
  }
  return tags;
}

// Moves a successful read into `field`.
template <class T, class U>
[[nodiscard]] std::expected<void, Error> assign(T& field, std::expected<U, Error> r) {
  // Leaves field unchanged on failure.
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

}  // namespace

// Subject has only the name "connect".
std::string_view to_string(Subject) { return kSubjectNames[0]; }
std::string_view to_string(Audience a) { return kAudienceNames[static_cast<std::size_t>(a)]; }

std::expected<Claims, Error> Claims::from_value(const Value& value) {
  Claims c;
  auto r = de::read_record(
      value, kRecord, [&](std::size_t i, const Value& v) -> std::expected<void, Error> {
        switch (i) {
          // clang-format off
          case 0: return assign(c.uid, de::read_string(v));
          case 1: return assign(c.cid, read_optional_string(v));
          case 2: return assign(c.rid, read_rid(v));
          case 3: return assign(c.nsp, read_optional_string(v));
          case 4: return assign(c.adr, read_optional_string(v));
          case 5: return assign(c.ups, read_optional_string(v));
          case 6: return assign(c.sub, read_enum_set<Subject>(v, kSubjectNames, "enum Subject"));
          case 7: return assign(c.aud, read_enum_set<Audience>(v, kAudienceNames, "enum Audience"));
          case 8: return assign(c.exp, read_timestamp(v));
          case 9: return assign(c.nbf, read_timestamp(v));
          case 10: return assign(c.tgs, read_tags(v));
          case 11: return assign(c.tsp, read_timestamp(v));
          // clang-format on
          default: {
            // The default case is index 12, "pid"; null clears it, and any other value must fit in
            // 32 bits.
            if (v.is_null()) {
              c.pid.reset();
              return {};
            }
            auto pid = de::read_int<std::uint32_t>(v, "u32");
            if (!pid) return std::unexpected(std::move(pid.error()));
            c.pid = api::PeerId(*pid);
            return {};
          }
        }
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

std::expected<Claims, Error> Claims::from_json(std::string_view text) {
  return json::read_from_text(text, [](const Value& v) { return from_value(v); });
}

std::optional<uri::Uri> Claims::uri() const {
  if (!adr) return std::nullopt;
  return uri::Uri::parse_https("https://" + *adr);
}

bool Claims::is_in_audience(Audience audience, bool if_absent) const {
  // if_absent decides the answer when the token has no aud claim.
  if (!aud) return if_absent;
  return aud->contains(audience);
}

bool Claims::is_similar(const Claims& o) const {
  // Subjects are compared by shape only: both absent, both single, or lists of equal length.
  // Reading yields only one Subject value, so contents cannot differ.
  auto same_form_and_count = [](const std::optional<OneOrMany<Subject>>& a,
                                const std::optional<OneOrMany<Subject>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->is_one() != b->is_one()) return false;
    return a->is_one() || a->many()->size() == b->many()->size();
  };
  // exp, nbf, tsp and pid take no part in the comparison.
  return uid == o.uid && cid == o.cid && nsp == o.nsp && adr == o.adr && ups == o.ups &&
         rid == o.rid && same_form_and_count(sub, o.sub) && aud == o.aud && tgs == o.tgs;
}

std::expected<void, TokenError> Claims::verify(time::Duration leeway, Audience audience,
                                               std::optional<time::UtcDateTime> now) const {
  const time::UtcDateTime at = now ? *now : time::UtcDateTime::now();
  // Only an empty subject list is refused; an absent or single subject passes.
  if (sub && !sub->is_one() && sub->many()->empty()) {
    return std::unexpected(token_error::invalid_subject());
  }
  // An absent aud passes any audience.
  if (aud && !aud->contains(audience)) return std::unexpected(token_error::invalid_audience());
  if (nbf) {
    time::Duration early = *nbf - at;
    // Fails only when nbf lies more than leeway ahead. For example, with leeway 5 s and nbf 10 s
    // ahead, the error reads PT10S, while exactly 5 s ahead passes.
    if (early > leeway) return std::unexpected(token_error::not_yet_valid(early));
  }
  if (exp) {
    time::Duration late = at - *exp;
    // Fails when at is leeway or more past exp, so with zero leeway a token counts as expired from
    // the instant exp.
    if (late >= leeway) return std::unexpected(token_error::expired(late));
  }
  return {};
}

}  // namespace ruvo_common::token
