// The logging facade: structured lines with a target (a module path such as
// "ruvo_client_lib::room::worker") and one of five levels. Nothing is written until a
// sink is installed, so the library is silent by default; tests install a CaptureSink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide sink (an empty function removes it) and the lowest level it
// receives; returns the sink it replaced.
Sink set_sink(Sink sink, Level min_level = Level::Trace);

// Cheap check made before formatting anything.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Error, target, f, std::forward<Args>(a)...);
}

struct OwnedRecord {
  Level level;
  std::string target;
  std::string message;
};

// Installs a sink that keeps every record for the lifetime of the object, then restores
// the sink that was there before. For tests.
class CaptureSink {
 public:
  explicit CaptureSink(Level min_level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<OwnedRecord> records() const;
  // Records whose target starts with `target_prefix` and whose message contains `needle`.
  std::size_t count(std::string_view target_prefix, std::string_view needle = {}) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<OwnedRecord> records;
  };
  std::shared_ptr<Shared> shared_;
  Sink previous_;
};

}  // namespace ruvo_common::log
