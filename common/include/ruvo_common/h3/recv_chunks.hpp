// RecvChunks: the receive side of a QUIC stream as the ChunkStream that FrameReader and
// read_var_int take. A read failure ends the chunk sequence like the end of the stream; the
// failure is kept for whoever needs its text.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/quic/error.hpp>
#include <utility>

namespace ruvo_common::h3 {

class RecvChunks {
 public:
  RecvChunks() = default;
  explicit RecvChunks(quic::RecvStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::optional<Bytes>> read_chunk(std::size_t max) {
    if (error_ || ended_) co_return std::nullopt;
    auto chunk = co_await stream_.read_chunk(max);
    if (!chunk) {
      error_ = chunk.error();
      co_return std::nullopt;
    }
    if (!*chunk) ended_ = true;
    co_return std::move(*chunk);
  }

  // The read failure that ended the sequence, if one did.
  const std::optional<quic::StreamError>& error() const { return error_; }
  bool ended() const { return ended_; }
  quic::RecvStream& stream() { return stream_; }
  quic::RecvStream into_stream() && { return std::move(stream_); }

 private:
  quic::RecvStream stream_;
  std::optional<quic::StreamError> error_;
  bool ended_ = false;
};

}  // namespace ruvo_common::h3
