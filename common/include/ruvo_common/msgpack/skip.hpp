// skip_object: finds the end of one MessagePack value without reading it. It only moves a
// position (no recursion, no allocation: nesting costs a counter, not stack), so it can cut
// values out of a byte stream, and it stops at the first byte it cannot interpret.
// skip_whole: the same scan over values that must lie wholly inside the bytes at hand, such as
// the header fields of one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ruvo_common/msgpack/error.hpp>
#include <span>

namespace ruvo_common::msgpack {

struct SkipError {
  enum class Kind {
    MarkerEof,    // no byte where a marker should be: "failed to read MessagePack marker"
    DataEof,      // a length or count field cut off: "failed to read MessagePack data"
    InvalidData,  // marker 0xC1: "failed to read MessagePack data"
  };
  Kind kind;

  bool end_of_input() const { return kind != Kind::InvalidData; }
  // The read failure as a ReadError (MarkerRead or DataRead).
  ReadError to_read_error() const;
};

// How far a scan for the end of one value got before its input ran out: the start of the
// marker it could not read whole, and the number of values still to pass counting that one.
// Handed back with more input behind the same bytes, the scan goes on from there, so a value
// that arrives in many pieces is scanned once in all, not once per piece.
struct ScanProgress {
  std::size_t pos = 0;
  std::uint64_t count = 1;
};

// Moves `pos` past exactly one value of `data`. On success `pos` is the value's end, which
// may lie beyond data.size() when the last payload bytes (of a string, binary, extension or
// fixed-size number) have not arrived: payloads are passed over by moving the position, not
// read. A marker wanted at or beyond the end is MarkerEof; on failure `pos` is unspecified.
[[nodiscard]] std::expected<void, SkipError> skip_object(std::span<const std::uint8_t> data,
                                                         std::size_t& pos);

// Moves `pos` past `count` values of `data` (none for 0), each of them whole. A value whose
// payload or number bytes run past the end is DataEof, like a cut-off length or count field;
// no byte where a marker is wanted is MarkerEof; marker 0xC1 is InvalidData. On failure `pos`
// is left as it was.
[[nodiscard]] std::expected<void, SkipError> skip_whole(std::span<const std::uint8_t> data,
                                                        std::size_t& pos, std::uint64_t count = 1);

}  // namespace ruvo_common::msgpack
