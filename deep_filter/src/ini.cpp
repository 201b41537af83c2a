/*
 * Parses INI text with libinih into sections kept in first-seen order, each a list of key and
 * value pairs. A repeated section header adds to the earlier section, and a repeated key replaces
 * the earlier value in place; lookups take the first exact match.
 */
#include <fmt/format.h>
#include <ini.h>

#include <deep_filter/ini.hpp>

namespace deep_filter {

namespace {

// Strips one pair of surrounding double quotes. Inside, a backslash followed by another inner
// character yields a newline for n, a tab for t, or that character, while a backslash just before
// the closing quote is kept. For example, the value "a\"b" gives a"b.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 2 < v.size()) {
      c = v[++i];
      if (c == 'n') c = '\n';
      if (c == 't') c = '\t';
    }
    out += c;
  }
  return out;
}

// Returning nonzero tells libinih to keep parsing.
int on_entry(void* user, const char* section, const char* name, const char* value) {
  auto& sections = *static_cast<std::vector<Ini::Section>*>(user);
  Ini::Section* s = nullptr;
  for (auto& existing : sections)
    if (existing.name == section) s = &existing;
  if (s == nullptr) s = &sections.emplace_back(Ini::Section{section, {}});
  std::string v = unquote(value);
  for (auto& [k, old] : s->entries) {
    if (k == name) {
      old = std::move(v);
      return 1;
    }
  }
  s->entries.emplace_back(name, std::move(v));
  return 1;
}

}  // namespace

std::optional<std::string_view> Ini::Section::get(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::expected<Ini, std::string> Ini::parse(std::string_view text) {
  // libinih reads only up to the first NUL, so any text after one would be dropped.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in INI text");
  const std::string owned(text);  // libinih reads a NUL-terminated string
  Ini ini;
  const int rc = ini_parse_string(owned.c_str(), on_entry, &ini.sections_);
  // A positive code is the line of the first error; a negative one means libinih failed before
  // parsing.
  if (rc > 0) return std::unexpected(fmt::format("invalid INI text on line {}", rc));
  if (rc < 0) return std::unexpected(std::string("cannot parse INI text"));
  return ini;
}

const Ini::Section* Ini::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string_view> Ini::get(std::string_view section_name,
                                         std::string_view key) const {
  const Section* s = section(section_name);
  return s != nullptr ? s->get(key) : std::nullopt;
}

}  // namespace deep_filter
