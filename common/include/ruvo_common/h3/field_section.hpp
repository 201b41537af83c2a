// FieldSection: what a HEADERS frame carries once decoded: the pseudo-header fields and the
// regular fields, owned.
#pragma once

#include <ruvo_common/h3/header_map.hpp>
#include <ruvo_common/h3/pseudo_headers.hpp>

namespace ruvo_common::h3 {

struct FieldSection {
  PseudoHeaders pseudo;
  HeaderMap headers;
  friend bool operator==(const FieldSection&, const FieldSection&) = default;
};

}  // namespace ruvo_common::h3
