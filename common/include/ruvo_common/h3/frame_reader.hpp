// FrameReader: reads whole HTTP/3 frames off the receive side of a stream, through a
// FrameParser (which bounds what a peer can make it buffer and never takes a byte of the next
// frame off the stream). read_var_int reads one VarInt straight from a stream.
//
// The stream is any type with a `read_chunk(std::size_t max)` that gives, as an awaitable, the
// next bytes in order (at most `max`) as
//     std::optional<Bytes>                         nothing at the end of the stream, or
//     std::expected<std::optional<Bytes>, E>       the QUIC receive stream's form;
// the end of the stream and a failed read are treated alike (a failure is not reported
// otherwise).
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/h3/frame.hpp>
#include <ruvo_common/h3/frame_parser.hpp>
#include <ruvo_common/varint.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ruvo_common::h3 {

namespace detail {
template <class T>
struct ChunkResult : std::false_type {};
template <>
struct ChunkResult<std::optional<Bytes>> : std::true_type {};
template <class E>
struct ChunkResult<std::expected<std::optional<Bytes>, E>> : std::true_type {};

template <class A>
struct AwaitableValue {};
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

template <class S>
concept ChunkStream = requires(S& s, std::size_t max) {
  requires detail::ChunkResult<
      typename detail::AwaitableValue<decltype(s.read_chunk(max))>::type>::value;
};

// The next chunk of at most `max` bytes; nothing at the end of the stream or on a failure.
template <ChunkStream Stream>
asio::awaitable<std::optional<Bytes>> read_chunk_or_end(Stream& stream, std::size_t max) {
  auto r = co_await stream.read_chunk(max);
  if constexpr (std::is_same_v<decltype(r), std::optional<Bytes>>) {
    co_return r;
  } else {
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
}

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
      std::optional<Bytes> chunk = co_await read_chunk_or_end(stream_, parser_.wanted());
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
    std::optional<Bytes> chunk = co_await read_chunk_or_end(stream, need - have);
    if (!chunk) co_return std::nullopt;
    if (chunk->size() > need - have) throw std::logic_error("read_chunk gave more than asked");
    for (std::uint8_t b : *chunk) buf[have++] = b;
    if (have >= 1) need = VarInt::length_from_first_byte(buf[0]);
  }
  co_return VarInt::decode(std::span(buf, have))->value;
}

}  // namespace ruvo_common::h3
