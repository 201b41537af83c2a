// The boundary scan behind skip_object, over any byte source with random reads, so that the
// stream decoder can run it over a chain of buffers without joining them.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/msgpack/skip.hpp>

namespace ruvo_common::msgpack::detail {

// Source: std::size_t size() const; bool read(std::size_t pos, std::size_t n,
// std::uint8_t* out) const (false when [pos, pos + n) is not all present).
// Goes on from `progress` and leaves it where the scan stopped: at the end of the value, or
// at the marker that could not be read whole.
template <class Source>
[[nodiscard]] std::expected<std::size_t, SkipError> scan_value(const Source& src,
                                                               ScanProgress& progress) {
  using K = SkipError::Kind;
  std::size_t pos = progress.pos;
  std::uint64_t count = progress.count;
  // Where the current value starts, with the count before it: kept in locals and handed back
  // only when the scan stops, since this loop runs for every datagram header.
  std::size_t marker_pos = pos;
  std::uint64_t marker_count = count;
  const auto fail = [&](K kind) -> std::expected<std::size_t, SkipError> {
    progress = ScanProgress{marker_pos, marker_count};
    return std::unexpected(SkipError{kind});
  };
  const auto add = [&count](std::uint64_t n) {
    count = (count > UINT64_MAX - n) ? UINT64_MAX : count + n;
  };
  // A big-endian length or count field of w bytes at pos.
  const auto field = [&src, &pos](std::size_t w) -> std::expected<std::uint64_t, SkipError> {
    std::uint8_t b[4];
    if (!src.read(pos, w, b)) return std::unexpected(SkipError{K::DataEof});
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < w; ++i) v = (v << 8) | b[i];
    pos += w;
    return v;
  };
  while (count > 0) {
    marker_pos = pos;
    marker_count = count;
    std::uint8_t marker;
    if (pos >= src.size() || !src.read(pos, 1, &marker)) return fail(K::MarkerEof);
    ++pos;
    --count;
    if (marker <= 0x7F || marker >= 0xE0) continue;
    if (marker >= 0x80 && marker <= 0x8F) {
      add(2u * (marker & 0x0Fu));
      continue;
    }
    if (marker >= 0x90 && marker <= 0x9F) {
      add(marker & 0x0Fu);
      continue;
    }
    if (marker >= 0xA0 && marker <= 0xBF) {
      pos += marker & 0x1Fu;
      continue;
    }
    std::size_t width = 0;  // length/count field size
    std::size_t fixed = 0;  // bytes after the field
    bool payload = false;   // the field is a payload length
    bool children = false;  // the field is an element count
    std::uint64_t per_child = 1;
    switch (marker) {
      // clang-format off
      case 0xC0: case 0xC2: case 0xC3: continue;
      case 0xC1: return fail(K::InvalidData);
      case 0xC4: case 0xD9: width = 1; payload = true; break;
      case 0xC5: case 0xDA: width = 2; payload = true; break;
      case 0xC6: case 0xDB: width = 4; payload = true; break;
      case 0xC7: width = 1; payload = true; fixed = 1; break;
      case 0xC8: width = 2; payload = true; fixed = 1; break;
      case 0xC9: width = 4; payload = true; fixed = 1; break;
      case 0xCA: fixed = 4; break;
      case 0xCB: fixed = 8; break;
      case 0xCC: case 0xD0: fixed = 1; break;
      case 0xCD: case 0xD1: fixed = 2; break;
      case 0xCE: case 0xD2: fixed = 4; break;
      case 0xCF: case 0xD3: fixed = 8; break;
      case 0xD4: fixed = 2; break;
      case 0xD5: fixed = 3; break;
      case 0xD6: fixed = 5; break;
      case 0xD7: fixed = 9; break;
      case 0xD8: fixed = 17; break;
      case 0xDC: width = 2; children = true; break;
      case 0xDD: width = 4; children = true; break;
      case 0xDE: width = 2; children = true; per_child = 2; break;
      case 0xDF: width = 4; children = true; per_child = 2; break;
      default: return fail(K::InvalidData);  // unreachable
        // clang-format on
    }
    std::uint64_t n = 0;
    if (width != 0) {
      auto v = field(width);
      if (!v) return fail(v.error().kind);
      n = *v;
    }
    if (children) {
      add(n * per_child);
    } else {
      pos += fixed + (payload ? static_cast<std::size_t>(n) : 0);
    }
  }
  progress = ScanProgress{pos, 0};
  return pos;
}

template <class Source>
[[nodiscard]] std::expected<std::size_t, SkipError> scan_value(const Source& src, std::size_t pos) {
  ScanProgress progress{pos, 1};
  return scan_value(src, progress);
}

}  // namespace ruvo_common::msgpack::detail
