// The JSON writer: compact text (no spaces), members in their stored order or, with
// sort_keys, in ascending byte order of the keys (of repeated keys the last one wins).
// Writing never fails: a float that is not finite is written as null, and bytes of a string
// that are not valid UTF-8 are written as U+FFFD (JSON text holds only Unicode).
#pragma once

#include <ruvo_common/json/value.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::json {

struct WriteOptions {
  bool sort_keys = false;
};

std::string write(const Value& value, WriteOptions options = {});
void write_to(std::string& out, const Value& value, WriteOptions options = {});
// A JSON string literal with its quotes, escaped.
void write_string(std::string& out, std::string_view s);

// The shortest decimal text that reads back as the same double, always with a fraction or an
// exponent so it stays a float: 1.0 -> "1.0", 0.1 -> "0.1", 1e20 -> "1e+20". Not-finite values
// give "NaN", "inf" or "-inf" (never written into JSON).
std::string format_f64(double d);

bool is_valid_utf8(std::string_view s);

}  // namespace ruvo_common::json
