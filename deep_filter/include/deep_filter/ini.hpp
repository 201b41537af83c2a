// The INI document of a model archive's config.ini: bracketed sections of key = value lines,
// read with libinih. Values in double quotes lose the quotes and have backslash escapes
// (\\, \", \n, \t) resolved; a later key of the same name replaces an earlier one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deep_filter {

class Ini {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string_view> get(std::string_view key) const;
  };

  // The error names the first line that is not valid INI text.
  [[nodiscard]] static std::expected<Ini, std::string> parse(std::string_view text);

  const Section* section(std::string_view name) const;
  const std::vector<Section>& sections() const { return sections_; }
  std::optional<std::string_view> get(std::string_view section, std::string_view key) const;

 private:
  std::vector<Section> sections_;
};

}  // namespace deep_filter
