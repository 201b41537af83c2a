/*
 * Turns JSON text into a Value tree and places errors at a line and column. Parser walks the bytes
 * once by recursive descent, keeping the cursor p_ and the first Error it meets; each parse_*
 * method returns false after fail() has recorded that error, and callers just pass the false
 * upward. Scanner re-walks text that already parsed, and locate uses it to turn an Error's path of
 * element and member indices into a text position for errors found later, when the Value is read.
 * Positions are offsets one past the last byte read, turned into line and column by
 * Error::set_position.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <ruvo_common/json/read.hpp>

#include "json/utf8.hpp"

namespace ruvo_common::json {

void Error::set_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    // A newline that is itself the last byte read still belongs to its line.
    if (text[i] == '\n' && i + 1 < offset) {
      ++line;
      line_start = i + 1;
    }
  }
  line_ = line;
  column_ = offset - line_start;
  // text_ is rebuilt from message_ on every call, so a second call replaces the position instead
  // of adding another.
  text_ = message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace {

// Only the four JSON white-space bytes; form feed and vertical tab are not skipped.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit in either case, or -1 for any other byte, which read_hex4
// reports as an invalid escape.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent parser over a borrowed text: text_ must outlive it, p_ only moves forward from
// begin_ toward end_, and err_ is set by fail() and read by run() only after a method returned
// false.
class Parser {
 public:
  // The bytes are viewed as unsigned char so comparisons against 0x20 and 0x80 do not depend on
  // whether char is signed.
  explicit Parser(std::string_view text)
      : text_(text),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        begin_(p_),
        end_(p_ + text.size()) {}

  // Exactly one top-level value is allowed. White space around it is skipped, and any other byte
  // after it is a trailing-characters error placed on that byte. Empty or all-white-space input
  // fails with the EOF error from parse_value.
  [[nodiscard]] std::expected<Value, Error> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return std::unexpected(std::move(*err_));
    skip_ws();
    if (p_ != end_) {
      fail(ErrorKind::Syntax, "trailing characters", p_ + 1);
      return std::unexpected(std::move(*err_));
    }
    return v;
  }

 private:
  // `consumed_end`: one past the last byte read when the fault was seen.
  bool fail(ErrorKind kind, const char* message, const unsigned char* consumed_end) {
    // Positions past end_ are clamped to end_. Every call returns false, so callers can write
    // return fail(...).
    if (consumed_end > end_) consumed_end = end_;
    err_.emplace(kind, message);
    err_->set_position(text_, static_cast<std::size_t>(consumed_end - begin_));
    return false;
  }
  // EOF errors are always placed at the end of the text, wherever the unfinished value began.
  bool eof(const char* message) { return fail(ErrorKind::Eof, message, end_); }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // Dispatches on the first byte only; each branch consumes the whole value or records an error.
  // depth counts enclosing containers and rises by one at each [ or {, so a top-level container
  // has depth 1.
  bool parse_value(Value& out, int depth) {
    if (p_ == end_) return eof("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        return parse_literal("null", out, Value());
      case 't':
        return parse_literal("true", out, Value(true));
      case 'f':
        return parse_literal("false", out, Value(false));
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        // Only '-' or a digit can start a number; a leading '+' or '.' falls to "expected value".
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail(ErrorKind::Syntax, "expected value", p_ + 1);
    }
  }

  // Compares word byte by byte: input ending midway is EOF, and a differing byte is placed on
  // itself, so "nulx" fails with "expected ident" at offset 4. Bytes after a full match are not
  // checked here; "nullx" fails later as trailing characters or a missing separator.
  bool parse_literal(const char* word, Value& out, Value v) {
    std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ + i == end_) return eof("EOF while parsing a value");
      if (p_[i] != static_cast<unsigned char>(word[i])) {
        return fail(ErrorKind::Syntax, "expected ident", p_ + i + 1);
      }
    }
    p_ += n;
    out = std::move(v);
    return true;
  }

  bool parse_array(Value& out, int depth) {
    // kMaxDepth bounds the recursion, so deeply nested input fails with an error instead of
    // exhausting the stack. The check runs before the bracket is consumed, and the error is placed
    // on that bracket.
    if (depth > kMaxDepth) return fail(ErrorKind::Syntax, "recursion limit exceeded", p_ + 1);
    ++p_;  // '['
    Array items;
    skip_ws();
    if (p_ == end_) return eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      out = Value(std::move(items));
      return true;
    }
    items.reserve(4);  // most containers in room traffic are short; saves the first regrowths
    while (true) {
      // The element is created first and parsed in place; on failure the partial array is dropped
      // with this frame.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return eof("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // A comma must be followed by another element: [1,] is a trailing-comma error placed on
        // the ].
        if (p_ != end_ && *p_ == ']') return fail(ErrorKind::Syntax, "trailing comma", p_ + 1);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        out = Value(std::move(items));
        return true;
      }
      return fail(ErrorKind::Syntax, "expected `,` or `]`", p_ + 1);
    }
  }

  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail(ErrorKind::Syntax, "recursion limit exceeded", p_ + 1);
    ++p_;  // '{'
    Object members;
    skip_ws();
    if (p_ == end_) return eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      out = Value(std::move(members));
      return true;
    }
    members.reserve(4);
    while (true) {
      // Reached at the start and after each comma; the empty case was handled above, so a } here
      // can only follow a comma and is reported as a trailing comma.
      if (p_ == end_) return eof("EOF while parsing an object");
      if (*p_ != '"') {
        if (*p_ == '}') return fail(ErrorKind::Syntax, "trailing comma", p_ + 1);
        return fail(ErrorKind::Syntax, "key must be a string", p_ + 1);
      }
      ++p_;
      // Members keep input order and duplicate keys are not rejected; find in value.cpp returns
      // the last member with a key.
      members.emplace_back();
      if (!parse_string(members.back().first)) return false;
      skip_ws();
      if (p_ == end_) return eof("EOF while parsing an object");
      if (*p_ != ':') return fail(ErrorKind::Syntax, "expected `:`", p_ + 1);
      ++p_;
      skip_ws();
      if (!parse_value(members.back().second, depth)) return false;
      skip_ws();
      if (p_ == end_) return eof("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        out = Value(std::move(members));
        return true;
      }
      return fail(ErrorKind::Syntax, "expected `,` or `}`", p_ + 1);
    }
  }

  // After the opening quote; leaves p_ after the closing one.
  bool parse_string(std::string& out) {
    // run marks the first byte not yet copied to out. Plain ASCII and validated UTF-8 bytes stay
    // pending and are copied in one append when a quote or backslash ends the run.
    const unsigned char* run = p_;
    while (true) {
      // Fast path over plain ASCII.
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return eof("EOF while parsing a string");
      unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), p_ - run);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(run), p_ - run);
        ++p_;
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      // Raw control bytes are not allowed inside a string; they must be written as escapes.
      if (c < 0x20) {
        return fail(ErrorKind::Syntax,
                    "control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      }
      // A byte of 0x80 or above must start a complete valid UTF-8 sequence; its bytes join the
      // pending run, so out receives them unchanged.
      std::size_t n = utf8::sequence_length(p_, end_);
      if (n == 0) return fail(ErrorKind::Syntax, "invalid unicode code point", p_ + 1);
      p_ += n;
    }
  }

  // Reads exactly four hex digits into cp, most significant first: "00e9" gives 0xE9. p_ ends just
  // after the digits.
  bool read_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return eof("EOF while parsing a string");
      int d = hex_digit(*p_);
      if (d < 0) return fail(ErrorKind::Syntax, "invalid escape", p_ + 1);
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // Called with p_ just after the backslash. Errors here are placed at p_, which is already past
  // the escape letter, so the column points at that letter.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return eof("EOF while parsing a string");
    unsigned char c = *p_++;
    switch (c) {
      // clang-format off
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(ErrorKind::Syntax, "invalid escape", p_);
        // clang-format on
    }
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    // A low surrogate may only follow a high one, and the branch below consumes the two together.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(ErrorKind::Syntax, "lone trailing surrogate in hex escape", p_);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        // If the text ends here, or after a lone backslash, the pair may have been cut off, so
        // this is EOF rather than a lone surrogate.
        if (end_ - p_ < 2 && (p_ == end_ || p_[0] == '\\')) {
          return eof("EOF while parsing a string");
        }
        return fail(ErrorKind::Syntax, "lone leading surrogate in hex escape", p_);
      }
      p_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail(ErrorKind::Syntax, "lone leading surrogate in hex escape", p_);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // cp is below 0x110000 and never a surrogate here, and utf8::append encodes it as 1 to 4
    // bytes.
    utf8::append(out, cp);
    return true;
  }

  // Checks the JSON number grammar by hand, then picks a type: integers with no fraction or
  // exponent become UInt, or Int when negative; everything else, including integers too large for
  // either, becomes a double read by std::from_chars over the same text.
  bool parse_number(Value& out) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return eof("EOF while parsing a value");
    if (!is_digit(*p_)) return fail(ErrorKind::Syntax, "invalid number", p_ + 1);
    const unsigned char* int_start = p_;
    // A leading zero may not be followed by more digits: "01" fails at the 1.
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail(ErrorKind::Syntax, "invalid number", p_ + 1);
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const unsigned char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail(ErrorKind::Syntax, "invalid number", p_ + 1);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail(ErrorKind::Syntax, "invalid number", p_ + 1);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      std::uint64_t mag = 0;
      bool overflow = false;
      for (const unsigned char* q = int_start; q != int_end; ++q) {
        unsigned d = *q - '0';
        // Tests before multiplying whether mag * 10 + d still fits in 64 bits;
        // 18446744073709551616 (2^64) trips this at its last digit and is read as a float instead.
        if (mag > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (!negative) {
          out = Value(mag);
          return true;
        }
        // The magnitude may reach 2^63 because INT64_MIN has no positive counterpart; 0 - mag
        // wraps in unsigned arithmetic, and 2^63 converts to INT64_MIN.
        if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          // "-0" is the integer 0.
          out = mag == 0 ? Value(std::uint64_t{0})
                         : Value(static_cast<std::int64_t>(0 - mag));  // two's complement
          return true;
        }
      }
      // Beyond 64 bits: a float, as the number's nearest double.
    }
    // start still includes any '-', so the double carries the sign.
    double d = 0;
    auto [ptr, ec] =
        std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    // Out of range covers both huge and tiny magnitudes; underflows tells them apart, so 1e-400
    // becomes 0.0 (or -0.0 when negative) while 1e400 fails.
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(int_start, p_)) return fail(ErrorKind::Syntax, "number out of range", p_);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p_)) {
      return fail(ErrorKind::Syntax, "invalid number", p_);
    }
    out = Value(d);
    return true;
  }

  // Whether the unsigned number text [digits, end) is smaller than 1 (its out-of-range result
  // is then an underflow to zero, not an overflow).
  static bool underflows(const unsigned char* digits, const unsigned char* end) {
    // Decimal exponent of the first non-zero digit.
    long long lead = 0;  // position relative to the decimal point
    bool seen_point = false, found = false;
    long long int_digits = 0, frac_zeros = 0;
    const unsigned char* q = digits;
    // Walks the mantissa up to the exponent letter. int_digits counts digits before the point from
    // the first non-zero one on; frac_zeros counts zeros after the point that come before it.
    for (; q != end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        seen_point = true;
        continue;
      }
      if (!found && *q != '0') {
        found = true;
        if (!seen_point) int_digits = 1;
        continue;
      }
      if (found && !seen_point) ++int_digits;
      if (!found && seen_point) ++frac_zeros;
    }
    // No non-zero digit means the value is zero, which counts as an underflow.
    if (!found) return true;
    // lead is the decimal exponent of the leading digit: "123" gives 2 and "0.0012" gives -3.
    // Adding the written exponent, "0.0012e-400" gives -403, below zero, so it is an underflow.
    lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exp = 0;
    if (q != end) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != end; ++q) {
        // Stops accumulating once it reaches 10^8, so a long exponent string cannot overflow exp.
        if (exp < 100000000) exp = exp * 10 + (*q - '0');
      }
      if (neg) exp = -exp;
    }
    return lead + exp < 0;
  }

  std::string_view text_;
  const unsigned char* p_;
  const unsigned char* begin_;
  const unsigned char* end_;
  std::optional<Error> err_;
};

// Walks a text already known to parse. Used only to place record errors.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Returns the first index at or after i that is not white space, or the text size.
  std::size_t ws(std::size_t i) const {
    while (i < t_.size() && is_ws(static_cast<unsigned char>(t_[i]))) ++i;
    return i;
  }
  // i at the opening quote; returns one past the closing quote.
  std::size_t string_end(std::size_t i) const {
    // A backslash skips the byte after it, so an escaped quote does not end the string.
    ++i;
    while (i < t_.size() && t_[i] != '"') i += t_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  // i at the first byte of a value; returns one past its last byte.
  std::size_t value_end(std::size_t i) const {
    // Strings are skipped whole so brackets inside them are not counted; depth rises at [ and {
    // and falls at ] and }, and the loop ends when it is back at zero. A scalar at depth 0 runs up
    // to white space or a separator. Running off the end returns the text size.
    std::size_t depth = 0;
    do {
      if (i >= t_.size()) return t_.size();
      char c = t_[i];
      if (c == '"') {
        i = string_end(i);
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i;
      } else if (c == ']' || c == '}') {
        --depth;
        ++i;
      } else if (depth > 0) {
        ++i;  // separators, white space, scalars inside a container
      } else {
        while (i < t_.size() && !is_ws(static_cast<unsigned char>(t_[i])) && t_[i] != ',' &&
               t_[i] != ']' && t_[i] != '}') {
          ++i;
        }
      }
    } while (depth > 0);
    return i;
  }
  // i at '[' or '{'; the start of element / member `n` (at the key's quote for a member).
  std::size_t nth(std::size_t i, std::uint32_t n) const {
    // Skips n entries: for a member the key, white space and colon, then the value, then white
    // space and the comma. For [10, 20, 30] and n = 2 this lands on the 3.
    bool object = t_[i] == '{';
    i = ws(i + 1);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (object) i = ws(string_end(i)) + 1;  // key and ':'
      i = ws(value_end(ws(i)));               // value
      i = ws(i + 1);                          // ','
    }
    return i;
  }

 private:
  std::string_view t_;
};

}  // namespace

[[nodiscard]] std::expected<Value, Error> parse(std::string_view text) {
  return Parser(text).run();
}

// Fills in a position for an error that has none by following its path from the root value. Each
// step picks entry step.index of the current container; a step with key set stops at the end of
// that member's key, otherwise the walk moves on to the member's value. The error lands one past
// the last byte of the value reached; if the path meets a non-container, the walk stops there and
// the current value is marked.
void locate(Error& error, std::string_view text) {
  if (error.has_position()) return;
  Scanner s(text);
  std::size_t i = s.ws(0);
  for (const Error::Step& step : error.path()) {
    if (i >= text.size() || (text[i] != '[' && text[i] != '{')) break;
    bool object = text[i] == '{';
    i = s.nth(i, step.index);
    if (object) {
      if (step.key) {
        error.set_position(text, s.string_end(i));
        return;
      }
      i = s.ws(s.ws(s.string_end(i)) + 1);
    }
  }
  error.set_position(text, s.value_end(i));
}

}  // namespace ruvo_common::json
