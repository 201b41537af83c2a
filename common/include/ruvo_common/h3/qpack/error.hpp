// QpackError: why a field section could not be decoded. Texts: Malformed "malformed",
// UnexpectedEnd "unexpected end", NotSupported "not supported", RepeatedPseudoHeader
// "repeated pseudo-header", InvalidHeaderName "invalid HTTP header name" and InvalidHeaderValue
// "failed to parse header value" (these two carry the offending field's detail as cause).
#pragma once

#include <ruvo_common/error.hpp>
#include <string>

namespace ruvo_common::h3::qpack {

enum class QpackErrorKind {
  Malformed,
  UnexpectedEnd,
  NotSupported,
  RepeatedPseudoHeader,
  InvalidHeaderName,
  InvalidHeaderValue,
};

using QpackError = BasicError<QpackErrorKind>;

// The error of a kind with its fixed text; `cause_text` is kept only for the two invalid-field
// kinds.
QpackError qpack_error(QpackErrorKind kind, std::string cause_text = {});
// The variant name, e.g. "Malformed", for debug forms.
const char* kind_name(QpackErrorKind kind);

}  // namespace ruvo_common::h3::qpack
