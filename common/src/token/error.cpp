/*
 * Builds one TokenError for each kind, with a fixed message. The base64 and JSON variants embed
 * the underlying error's text and keep that error as the cause. The time variants print the offset
 * in ISO 8601.
 */
#include <fmt/format.h>

#include <ruvo_common/token/error.hpp>

namespace ruvo_common::token::token_error {

TokenError not_formatted_correctly() {
  return TokenError(TokenErrorKind::NotFormattedCorrectly, "token is not formatted correctly");
}
TokenError invalid_base64(const base64::DecodeError& e) {
  return TokenError(TokenErrorKind::InvalidBase64,
                    fmt::format("token contains invalid base64 encoding ({})", e.text()),
                    e.as_cause());
}
TokenError invalid_json(const json::Error& e) {
  return TokenError(TokenErrorKind::InvalidJson,
                    fmt::format("token contains invalid json ({})", e.text()), e.as_cause());
}
TokenError unsupported_algorithm() {
  return TokenError(TokenErrorKind::UnsupportedAlgorithm,
                    "algorithm used for signing the token is not supported");
}
TokenError unknown_key_id() {
  return TokenError(TokenErrorKind::UnknownKeyId, "token with unknown key id");
}
TokenError invalid_signature() {
  return TokenError(TokenErrorKind::InvalidSignature, "token has invalid signature");
}
TokenError invalid_subject() {
  return TokenError(TokenErrorKind::InvalidSubject, "token has invalid subject");
}
TokenError invalid_audience() {
  return TokenError(TokenErrorKind::InvalidAudience, "token has invalid audience");
}
TokenError not_yet_valid(time::Duration too_early) {
  // For example, an offset of 90 s gives "token is not yet valid; PT90S too early".
  return TokenError(TokenErrorKind::NotYetValid,
                    fmt::format("token is not yet valid; {} too early", too_early.to_iso8601()));
}
TokenError expired(time::Duration too_late) {
  // For example, an offset of 2.5 s gives "token has expired; PT2.5S too late".
  return TokenError(TokenErrorKind::Expired,
                    fmt::format("token has expired; {} too late", too_late.to_iso8601()));
}

}  // namespace ruvo_common::token::token_error
