// Runs one coroutine to completion on a benchmark's io_context, giving up after 30 s so a
// stuck peer ends the measurement instead of hanging it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "../testing/voice_server/fixture/vesk_testing/run_coroutine.hpp"

namespace vesk_bench {

// nullopt when the coroutine did not end in time or ended with an exception.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> aw) {
  try {
    return vesk_testing::run_coroutine(io, std::move(aw), std::chrono::seconds(30));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk_bench
