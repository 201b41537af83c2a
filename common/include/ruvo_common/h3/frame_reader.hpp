// FrameReader: reads whole HTTP/3 frames off the receive side of a stream, through a
// FrameParser (which bounds what a peer can make it buffer and never takes a byte of the next
// frame off the stream). read_var_int reads one VarInt straight from a stream.
//
// The stream is any type with
//     asio::awaitable<std::optional<Bytes>> read_chunk(std::size_t max);
// giving the next bytes in order, at most `max` of them, or nothing at the end of the stream or
// when the read failed (a failure is not reported otherwise).
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/h3/frame.hpp>
#include <ruvo_common/h3/frame_parser.hpp>
#include <ruvo_common/varint.hpp>
#include <utility>

namespace ruvo_common::h3 {

template <class S>
concept ChunkStream = requires(S& s, std::size_t max) {
  { s.read_chunk(max) } -> std::same_as<asio::awaitable<std::optional<Bytes>>>;
};

template <ChunkStream Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream stream, FrameLimits limits = {})
      : stream_(std::move(stream)), parser_(limits) {}

  // The next frame or frame error; nothing when the stream ended before any byte of a frame.
  // A stream that ends inside a frame gives Incomplete (logged at DEBUG) on this and every
  // later call; so does a reader that stopped at TooLarge, with that error.
  asio::awaitable<std::optional<FrameResult>> read() {
    if (ended_ || parser_.failure()) co_return parser_.finish();
    for (;;) {
      std::optional<Bytes> chunk = co_await stream_.read_chunk(parser_.wanted());
      if (!chunk) {
        ended_ = true;
        co_return parser_.finish();
      }
      if (chunk->empty()) continue;
      if (auto result = parser_.push(std::move(*chunk))) co_return result;
    }
  }

  Stream& stream() { return stream_; }
  // The stream, standing right after the last frame returned; a partly read frame is dropped.
  Stream into_stream() && { return std::move(stream_); }

 private:
  Stream stream_;
  FrameParser parser_;
  bool ended_ = false;
};

// Reads exactly one VarInt's bytes: nothing when the stream ends or fails first.
template <ChunkStream Stream>
asio::awaitable<std::optional<std::uint64_t>> read_var_int(Stream& stream) {
  std::uint8_t buf[8];
  std::size_t have = 0;
  std::size_t need = 1;
  while (have < need) {
    std::optional<Bytes> chunk = co_await stream.read_chunk(need - have);
    if (!chunk) co_return std::nullopt;
    for (std::uint8_t b : *chunk) buf[have++] = b;
    if (have >= 1) need = VarInt::length_from_first_byte(buf[0]);
  }
  co_return VarInt::decode(std::span(buf, have))->value;
}

}  // namespace ruvo_common::h3
