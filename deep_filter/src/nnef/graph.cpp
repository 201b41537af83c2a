/*
 * Loads an NNEF network from a tar archive: graph.nnef holds the graph text, and each variable's
 * weights sit in a binary .dat file named after its label. Lexer turns the text into tokens and
 * tracks the line for error messages. Parser reads those tokens by recursive descent, holding one
 * token of lookahead, into a Graph of name, inputs, outputs and operations. parse_tensor decodes
 * one tensor file, and read_model joins the pieces, returning the first error it finds.
 */
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deep_filter/nnef/graph.hpp>
#include <optional>

#include "tar.hpp"

namespace deep_filter::nnef {

// Linear search: the first attribute with the key wins, and null means there is none.
const Value* Operation::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// End is returned with empty text at the end of input; number is set only for Number tokens, and
// line is where the token starts.
struct Token {
  enum class Kind { End, Identifier, Number, String, Punct };
  Kind kind = Kind::End;
  std::string text;
  double number = 0;
  int line = 1;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Reads one token after skipping blanks and comments. A digit, '.' or '-' starts a number unless
  // '-' is followed by '>'. The scan takes letters, digits and dots, and takes '+' or '-' only
  // right after e or E; from_chars must then consume it all. For example, 1e-3 and -0.5 parse, 3-4
  // stops before the '-', and 1.0f is an error. Strings run to the next matching quote, with no
  // escapes.
  [[nodiscard]] std::expected<Token, Error> next() {
    skip_space();
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
        ++pos_;
      t.kind = Token::Kind::Identifier;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
      if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        pos_ += 2;
        t.kind = Token::Kind::Punct;
        t.text = "->";
        return t;
      }
      const std::size_t start = pos_;
      ++pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                  s_[pos_] == '.' || s_[pos_] == '+' || s_[pos_] == '-')) {
        const char p = s_[pos_ - 1];
        if ((s_[pos_] == '+' || s_[pos_] == '-') && p != 'e' && p != 'E') break;
        ++pos_;
      }
      const std::string_view num = s_.substr(start, pos_ - start);
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), t.number);
      if (ec != std::errc() || ptr != num.data() + num.size())
        return std::unexpected(fail(fmt::format("bad number '{}'", num)));
      t.kind = Token::Kind::Number;
      t.text = num;
      return t;
    }
    if (c == '\'' || c == '"') {
      const std::size_t end = s_.find(c, pos_ + 1);
      if (end == std::string_view::npos) return std::unexpected(fail("unterminated string"));
      t.kind = Token::Kind::String;
      t.text = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return t;
    }
    // Only single-character punctuation is matched here; '->' is handled above because '-' also
    // starts numbers.
    if (std::strchr("()[]{},;=<>:", c) != nullptr) {
      ++pos_;
      t.kind = Token::Kind::Punct;
      t.text = std::string(1, c);
      return t;
    }
    return std::unexpected(fail(fmt::format("unexpected character '{}'", c)));
  }

  // Uses the lexer's current line, which after a parser advance is the line of the current
  // lookahead token.
  Error fail(const std::string& what) const {
    return Error(fmt::format("graph text, line {}: {}", line_, what));
  }

 private:
  // '#' starts a comment that runs to the end of the line; the newline itself is left so the line
  // is still counted.
  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  // Skips every leading version, extension or fragment statement up to its ';', then reads graph
  // <name> (<inputs>) -> (<outputs>) { <operations> }. Nothing after the closing brace is read;
  // input that ends before it fails in operation() with "expected a result name".
  [[nodiscard]] std::expected<Graph, Error> parse() {
    if (auto r = advance(); !r) return std::unexpected(r.error());
    Graph g;
    // version 1.0;  extension ...;
    while (is_ident("version") || is_ident("extension") || is_ident("fragment")) {
      while (!is_punct(";")) {
        if (tok_.kind == Token::Kind::End) return std::unexpected(lex_.fail("missing ';'"));
        if (auto r = advance(); !r) return std::unexpected(r.error());
      }
      if (auto r = advance(); !r) return std::unexpected(r.error());
    }
    if (!is_ident("graph")) return std::unexpected(lex_.fail("expected 'graph'"));
    if (auto r = advance(); !r) return std::unexpected(r.error());
    if (tok_.kind != Token::Kind::Identifier)
      return std::unexpected(lex_.fail("expected the graph name"));
    g.name = tok_.text;
    if (auto r = advance(); !r) return std::unexpected(r.error());
    if (auto r = names(g.inputs); !r) return std::unexpected(r.error());
    if (auto r = expect("->"); !r) return std::unexpected(r.error());
    if (auto r = names(g.outputs); !r) return std::unexpected(r.error());
    if (auto r = expect("{"); !r) return std::unexpected(r.error());
    while (!is_punct("}")) {
      auto op = operation();
      if (!op) return std::unexpected(op.error());
      g.operations.push_back(std::move(*op));
    }
    return g;
  }

 private:
  bool is_ident(std::string_view s) const {
    return tok_.kind == Token::Kind::Identifier && tok_.text == s;
  }
  bool is_punct(std::string_view s) const {
    return tok_.kind == Token::Kind::Punct && tok_.text == s;
  }
  [[nodiscard]] std::expected<void, Error> advance() {
    auto t = lex_.next();
    if (!t) return std::unexpected(t.error());
    tok_ = std::move(*t);
    return {};
  }
  [[nodiscard]] std::expected<void, Error> expect(std::string_view p) {
    if (!is_punct(p)) return std::unexpected(lex_.fail(fmt::format("expected '{}'", p)));
    return advance();
  }
  // Reads a parenthesised list of identifiers and steps past ')'. Commas are optional separators,
  // so (a b) and (a, b,) both give two names; any other token, including the end of input, is an
  // error.
  [[nodiscard]] std::expected<void, Error> names(std::vector<std::string>& out) {
    if (auto r = expect("("); !r) return r;
    while (!is_punct(")")) {
      if (tok_.kind != Token::Kind::Identifier)
        return std::unexpected(lex_.fail("expected a tensor name"));
      out.push_back(tok_.text);
      if (auto r = advance(); !r) return r;
      if (is_punct(",")) {
        if (auto r = advance(); !r) return r;
      }
    }
    return advance();
  }

  // Reads a number, identifier, string, [list] or (tuple), recursing for the items, and always
  // ends one token past the value, which for a compound is past the closing bracket. A trailing
  // comma before the closer is accepted; for example, [1, (2, x),] gives a list of two items.
  [[nodiscard]] std::expected<Value, Error> value() {
    Value v;
    if (tok_.kind == Token::Kind::Number) {
      v.kind = Value::Kind::Number;
      v.number = tok_.number;
    } else if (tok_.kind == Token::Kind::Identifier) {
      v.kind = Value::Kind::Identifier;
      v.text = tok_.text;
    } else if (tok_.kind == Token::Kind::String) {
      v.kind = Value::Kind::String;
      v.text = tok_.text;
    } else if (is_punct("[") || is_punct("(")) {
      const bool list = is_punct("[");
      v.kind = list ? Value::Kind::List : Value::Kind::Tuple;
      const std::string close = list ? "]" : ")";
      if (auto r = advance(); !r) return std::unexpected(r.error());
      while (!is_punct(close)) {
        auto item = value();
        if (!item) return item;
        v.items.push_back(std::move(*item));
        if (is_punct(",")) {
          if (auto r = advance(); !r) return std::unexpected(r.error());
        } else if (!is_punct(close)) {
          return std::unexpected(lex_.fail(fmt::format("expected ',' or '{}'", close)));
        }
      }
    } else {
      return std::unexpected(lex_.fail("expected a value"));
    }
    if (auto r = advance(); !r) return std::unexpected(r.error());
    return v;
  }

  // Reads result = name, an optional <...> type parameter whose tokens are skipped, then arguments
  // in parentheses and a closing ';'. Positional arguments must all come before named ones of the
  // form key = value; for example, y = add(a, b, alpha = 1.0); gives args a and b and the
  // attribute alpha.
  [[nodiscard]] std::expected<Operation, Error> operation() {
    Operation op;
    if (tok_.kind != Token::Kind::Identifier)
      return std::unexpected(lex_.fail("expected a result name"));
    op.result = tok_.text;
    if (auto r = advance(); !r) return std::unexpected(r.error());
    if (auto r = expect("="); !r) return std::unexpected(r.error());
    if (tok_.kind != Token::Kind::Identifier)
      return std::unexpected(lex_.fail("expected an operation name"));
    op.name = tok_.text;
    if (auto r = advance(); !r) return std::unexpected(r.error());
    if (is_punct("<")) {  // type parameter, e.g. <scalar>
      while (!is_punct(">")) {
        if (tok_.kind == Token::Kind::End) return std::unexpected(lex_.fail("missing '>'"));
        if (auto r = advance(); !r) return std::unexpected(r.error());
      }
      if (auto r = advance(); !r) return std::unexpected(r.error());
    }
    if (auto r = expect("("); !r) return std::unexpected(r.error());
    while (!is_punct(")")) {
      if (tok_.kind == Token::Kind::Identifier) {
        // A named attribute is an identifier followed by '='; look ahead by parsing the value.
        Token saved = tok_;
        if (auto r = advance(); !r) return std::unexpected(r.error());
        if (is_punct("=")) {
          if (auto r = advance(); !r) return std::unexpected(r.error());
          auto v = value();
          if (!v) return std::unexpected(v.error());
          op.attrs.emplace_back(saved.text, std::move(*v));
        } else {
          if (!op.attrs.empty())
            return std::unexpected(lex_.fail("positional argument after a named one"));
          Value v;
          v.kind = Value::Kind::Identifier;
          v.text = saved.text;
          op.args.push_back(std::move(v));
        }
      } else {
        auto v = value();
        if (!v) return std::unexpected(v.error());
        if (!op.attrs.empty())
          return std::unexpected(lex_.fail("positional argument after a named one"));
        op.args.push_back(std::move(*v));
      }
      if (is_punct(",")) {
        if (auto r = advance(); !r) return std::unexpected(r.error());
      } else if (!is_punct(")")) {
        return std::unexpected(lex_.fail("expected ',' or ')'"));
      }
    }
    if (auto r = advance(); !r) return std::unexpected(r.error());
    if (auto r = expect(";"); !r) return std::unexpected(r.error());
    return op;
  }

  Lexer lex_;
  Token tok_;
};

// Reads a little-endian 32-bit word at byte offset at; memcpy avoids an unaligned read, and every
// offset used below ends inside the 128-byte header.
std::uint32_t u32_at(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

[[nodiscard]] std::expected<Graph, Error> parse_graph(std::string_view text) {
  return Parser(text).parse();
}

// Decodes one tensor file: a 128-byte header, then the data. The header words hold the data length
// at offset 4, the rank at 8, up to eight dimensions from 12 to 43, and the bit width and type
// code at 44 and 48; only 32 bits with code 0 is accepted. The length must equal 4 bytes per
// element, and the file must end with the data. Rank 0 gives one element.
[[nodiscard]] std::expected<Tensor, Error> parse_tensor(std::span<const std::byte> b) {
  constexpr std::size_t kHeader = 128;
  if (b.size() < kHeader) return std::unexpected(Error("tensor file shorter than its header"));
  if (b[0] != std::byte{0x4E} || b[1] != std::byte{0xEF})
    return std::unexpected(Error("tensor file without the NNEF magic number"));
  if (b[2] != std::byte{1}) return std::unexpected(Error("tensor file of an unknown version"));
  const std::uint32_t length = u32_at(b, 4);
  const std::uint32_t rank = u32_at(b, 8);
  if (rank > 8) return std::unexpected(Error("tensor file with a rank above 8"));
  Tensor t;
  std::size_t count = 1;
  for (std::uint32_t i = 0; i < rank; ++i) {
    const std::uint32_t d = u32_at(b, 12 + 4 * i);
    t.shape.push_back(d);
    count *= d;
  }
  const std::uint32_t bits = u32_at(b, 44);
  const std::uint32_t code = u32_at(b, 48);
  if (bits != 32 || code != 0)
    return std::unexpected(Error("tensor file that does not hold 32-bit floats"));
  if (length != count * 4 || b.size() != kHeader + length)
    return std::unexpected(Error("tensor file whose length disagrees with its shape"));
  t.data.resize(count);
  std::memcpy(t.data.data(), b.data() + kHeader, length);
  // The data is stored little-endian, so big-endian hosts swap each value.
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : t.data)
      f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
  }
  return t;
}

// Indexes the archive's members by tar::file_name of their path, with a later member replacing an
// earlier one that has the same key. It then parses graph.nnef and, for each variable operation,
// loads the tensor file <label>.dat into weights under its label. Other operations remain only in
// the graph.
[[nodiscard]] std::expected<Model, Error> read_model(std::span<const std::byte> opl) {
  if (opl.empty()) return std::unexpected(Error("empty network"));
  auto members = tar::read_all(opl);
  if (!members)
    return std::unexpected(Error("cannot read the network archive: " + members.error()));
  std::map<std::string, std::span<const std::byte>, std::less<>> files;
  for (const auto& m : *members) files[tar::file_name(m.path)] = m.data;
  auto text = files.find("graph.nnef");
  if (text == files.end()) return std::unexpected(Error("network archive without graph.nnef"));
  auto graph = parse_graph(
      std::string_view(reinterpret_cast<const char*>(text->second.data()), text->second.size()));
  if (!graph) return std::unexpected(graph.error());
  Model model;
  for (const Operation& op : graph->operations) {
    if (op.name != "variable") continue;
    const Value* label = op.attr("label");
    if (label == nullptr || label->kind != Value::Kind::String)
      return std::unexpected(Error(fmt::format("variable '{}' without a label", op.result)));
    auto file = files.find(label->text + ".dat");
    if (file == files.end())
      return std::unexpected(Error(fmt::format("tensor file '{}.dat' is missing", label->text)));
    auto tensor = parse_tensor(file->second);
    if (!tensor) return std::unexpected(tensor.error().wrap(label->text + ".dat"));
    model.weights[label->text] = std::move(*tensor);
  }
  model.graph = std::move(*graph);
  return model;
}

}  // namespace deep_filter::nnef
