// Log lines of the noise-suppression library. The library depends on no logging framework of
// its own: the embedding application installs one forwarding function (zef forwards to the
// project's logging facade). Until then nothing is written.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace deep_filter::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The target every line of the runner, archive and signal-state modules carries.
inline constexpr std::string_view kTarget = "deep_filter::runner";

// Receives one line; `enabled` is asked before anything is formatted.
struct Forwarder {
  bool (*enabled)(Level level);
  void (*write)(Level level, std::string_view target, std::string_view message);
};

// Installs the forwarder (a null `write` removes it). Thread-safe; meant to be called once.
void set_forwarder(Forwarder forwarder);

bool enabled(Level level);
void write(Level level, std::string_view message);

template <class... Args>
void emit(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace deep_filter::log
