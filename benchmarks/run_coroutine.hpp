// Runs one coroutine to completion on a benchmark's io_context, giving up after 30 s so a
// stuck peer ends the measurement instead of hanging it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace vesk_bench {

template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  bool done = false;
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(a));
  };
  asio::co_spawn(io, wrapped(std::move(aw)), [&](std::exception_ptr, std::optional<T> v) {
    out = std::move(v);
    done = true;
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return out;
}

}  // namespace vesk_bench
