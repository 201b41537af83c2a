#pragma once
// Runs one request to completion on a fresh io_context, for tests that check a single result.

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <ruvo_common/http/client.hpp>
#include <utility>

namespace ruvo_common::http::testing {

// The guard only keeps a broken client from hanging the test; results never depend on it.
[[nodiscard]] inline Result run(const HttpClient& client, Request request) {
  asio::io_context io;
  std::optional<Result> out;
  HttpClient(client).async_send(std::move(request),
                                asio::bind_executor(io, [&](Result r) { out = std::move(r); }));
  io.run_for(std::chrono::seconds(60));
  if (!out) return std::unexpected(make_error(ErrorKind::Transfer, "test: no completion"));
  return std::move(*out);
}

}  // namespace ruvo_common::http::testing
