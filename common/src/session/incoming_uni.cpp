#include <fmt/format.h>

#include <ruvo_common/log.hpp>
#include <ruvo_common/session/incoming_uni.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::session {

asio::awaitable<std::expected<std::optional<Bytes>, room_stream::DecodeError>>
FramedUniStream::next(std::size_t max_buffered) {
  for (;;) {
    auto item = reader_.next();
    if (!item || *item) co_return item;
    const std::size_t held = reader_.buffer().remaining();
    if (held >= max_buffered) {
      reader_.fail(io_error(IoErrorKind::InvalidData,
                            fmt::format("value larger than {} bytes", max_buffered)));
      co_return reader_.next();
    }
    auto chunk =
        co_await stream_.read_chunk(max_buffered == SIZE_MAX ? 64 * 1024 : max_buffered - held);
    if (chunk) {
      reader_.push(std::move(*chunk));
      continue;
    }
    if (const auto& e = stream_.error()) {
      reader_.fail(io_error(IoErrorKind::Other, e->text(), e->cause()));
      co_return reader_.next();
    }
    co_return reader_.finish();
  }
}

asio::awaitable<std::expected<IncomingUniStream, room_stream::DecodeError>> read_uni_hello(
    h3::uni_streams::WebTransportUniStream stream, std::chrono::steady_clock::duration limit) {
  FramedUniStream framed(std::move(stream.stream));
  auto value = co_await with_timeout(framed.next(kMaxHelloBytes), limit);
  if (!value) {
    co_return std::unexpected(
        room_stream::decode_io_error(io_error(IoErrorKind::Other, "deadline has elapsed")));
  }
  if (!*value) co_return std::unexpected(value->error());
  if (!**value) {
    co_return std::unexpected(room_stream::decode_io_error(
        io_error(IoErrorKind::UnexpectedEof, "unexpected end of file")));
  }
  auto hello = api::ruvo::room::UniHello::decode(***value);
  if (!hello) co_return std::unexpected(room_stream::decode_error(hello.error()));
  co_return IncomingUniStream{std::move(*hello), std::move(framed), stream.session_id};
}

asio::awaitable<std::optional<IncomingUniStream>> IncomingUniStreams::next() {
  while (!ended_) {
    auto stream = co_await acceptor_.next();
    if (!stream) {
      ended_ = true;
      break;
    }
    auto incoming = co_await read_uni_hello(std::move(*stream), acceptor_.options().header_limit);
    if (incoming) co_return std::move(*incoming);
    log::warn(kLogTarget, "reading hello for new uni stream failed reason={}",
              incoming.error().text());
  }
  co_return std::nullopt;
}

}  // namespace ruvo_common::session
