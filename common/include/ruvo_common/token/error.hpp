// TokenError: the one error of access keys and access tokens.
#pragma once

#include <cstdint>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/time.hpp>
#include <string_view>

namespace ruvo_common::token {

enum class TokenErrorKind : std::uint8_t {
  NotFormattedCorrectly,  // "token is not formatted correctly"
  InvalidBase64,          // "token contains invalid base64 encoding ({})"
  InvalidJson,            // "token contains invalid json ({})"
  UnsupportedAlgorithm,   // "algorithm used for signing the token is not supported"
  UnknownKeyId,           // "token with unknown key id"
  InvalidSignature,       // "token has invalid signature"
  InvalidSubject,         // "token has invalid subject"
  InvalidAudience,        // "token has invalid audience"
  NotYetValid,            // "token is not yet valid; {} too early"
  Expired,                // "token has expired; {} too late"
};
using TokenError = BasicError<TokenErrorKind>;

namespace token_error {
TokenError not_formatted_correctly();
TokenError invalid_base64(const base64::DecodeError& e);
TokenError invalid_json(const json::Error& e);
TokenError unsupported_algorithm();
TokenError unknown_key_id();
TokenError invalid_signature();
TokenError invalid_subject();
TokenError invalid_audience();
TokenError not_yet_valid(time::Duration too_early);
TokenError expired(time::Duration too_late);
}  // namespace token_error

}  // namespace ruvo_common::token
