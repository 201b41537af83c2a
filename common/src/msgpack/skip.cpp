#include <cstring>
#include <ruvo_common/msgpack/skip.hpp>

#include "msgpack/scan.hpp"

namespace ruvo_common::msgpack {

ReadError SkipError::to_read_error() const {
  return kind == Kind::MarkerEof ? errors::marker_read() : errors::data_read();
}

namespace {

struct SpanSource {
  std::span<const std::uint8_t> data;
  std::size_t size() const { return data.size(); }
  bool read(std::size_t pos, std::size_t n, std::uint8_t* out) const {
    if (pos > data.size() || data.size() - pos < n) return false;
    std::memcpy(out, data.data() + pos, n);
    return true;
  }
};

}  // namespace

[[nodiscard]] std::expected<void, SkipError> skip_object(std::span<const std::uint8_t> data,
                                                         std::size_t& pos) {
  auto end = detail::scan_value(SpanSource{data}, pos);
  if (!end) return std::unexpected(end.error());
  pos = *end;
  return {};
}

[[nodiscard]] std::expected<void, SkipError> skip_whole(std::span<const std::uint8_t> data,
                                                        std::size_t& pos, std::uint64_t count) {
  // One-byte integers and short arrays, most of a datagram header, are passed here; the first
  // other marker hands over to the general scan, which goes on from that point.
  std::size_t at = pos;
  while (count != 0 && at < data.size()) {
    const std::uint8_t marker = data[at];
    if (marker <= 0x7F || marker >= 0xE0) {
      --count;
    } else if ((marker & 0xF0) == 0x90) {
      count += (marker & 0x0F);
      --count;
    } else {
      break;
    }
    ++at;
  }
  if (count == 0) {
    pos = at;
    return {};
  }
  ScanProgress progress{at, count};
  auto end = detail::scan_value(SpanSource{data}, progress);
  if (!end) {
    // The scan passes over payloads without reading them, so a value that ran past the end
    // shows only as the next marker being wanted beyond it.
    if (end.error().kind == SkipError::Kind::MarkerEof && progress.pos > data.size()) {
      return std::unexpected(SkipError{SkipError::Kind::DataEof});
    }
    return std::unexpected(end.error());
  }
  if (*end > data.size()) return std::unexpected(SkipError{SkipError::Kind::DataEof});
  pos = *end;
  return {};
}

}  // namespace ruvo_common::msgpack
