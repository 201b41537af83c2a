// The noise-suppression model archive and what its reader produces: a gzip-compressed tar
// with the three networks (enc, erb_dec, df_dec; compiled .opl members or ONNX) and
// config.ini. The built-in archive is converted at build time and embedded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deep_filter/error.hpp>
#include <deep_filter/ini.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace deep_filter {

// How the per-channel gains of a multi-channel model are combined.
enum class ReduceMask : std::int32_t { NONE = 0, MAX = 1, MEAN = 2 };

// "NONE", "MAX", "MEAN".
std::string_view reduce_mask_name(ReduceMask mask);
// 0 ... 2; anything else is invalid.
std::optional<ReduceMask> reduce_mask_from_i32(std::int32_t value);

inline constexpr std::string_view kBuiltinArchiveName = "DeepFilterNet3_opl.tar.gz";

// The embedded archive's bytes.
std::span<const std::byte> builtin_archive();

struct DfParams {
  Ini config;  // empty when the archive has no config.ini
  std::vector<std::byte> enc;
  std::vector<std::byte> erb_dec;
  std::vector<std::byte> df_dec;
  bool is_opl = false;  // an encoder member ending in .opl was read

  // Reads an archive held in memory; stops at the first error.
  [[nodiscard]] static std::expected<DfParams, Error> from_bytes(std::span<const std::byte> bytes);
  // The built-in archive; failing to read it is a fault ("Could not load model config").
  static DfParams builtin();
};

}  // namespace deep_filter

template <>
struct fmt::formatter<deep_filter::ReduceMask> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(deep_filter::ReduceMask m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(deep_filter::reduce_mask_name(m), ctx);
  }
};
