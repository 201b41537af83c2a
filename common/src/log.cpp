#include <atomic>
#include <ruvo_common/log.hpp>

namespace ruvo_common::log {
namespace {

// The installed sink. Writers copy the shared_ptr under the mutex and call it outside,
// so a sink may log or be replaced while another thread writes.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  Level min_level = Level::Trace;
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

// Lowest enabled level, or a value above Error when no sink is installed.
std::atomic<int>& threshold() {
  static std::atomic<int> value{100};
  return value;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    // clang-format off
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
      // clang-format on
  }
  return "ERROR";
}

Sink set_sink(Sink sink, Level min_level) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  Sink previous = s.sink ? *s.sink : Sink{};
  if (sink) {
    s.sink = std::make_shared<const Sink>(std::move(sink));
    s.min_level = min_level;
    threshold().store(static_cast<int>(min_level), std::memory_order_release);
  } else {
    s.sink.reset();
    threshold().store(100, std::memory_order_release);
  }
  return previous;
}

bool enabled(Level level) {
  return static_cast<int>(level) >= threshold().load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.sink || level < s.min_level) return;
    sink = s.sink;
  }
  (*sink)(Record{level, target, message});
}

CaptureSink::CaptureSink(Level min_level) : shared_(std::make_shared<Shared>()) {
  previous_ = set_sink(
      [shared = shared_](const Record& r) {
        std::lock_guard lock(shared->mutex);
        shared->records.push_back(
            OwnedRecord{r.level, std::string(r.target), std::string(r.message)});
      },
      min_level);
}

CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

std::vector<OwnedRecord> CaptureSink::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

std::size_t CaptureSink::count(std::string_view target_prefix, std::string_view needle) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (const auto& r : shared_->records) {
    if (r.target.starts_with(target_prefix) && r.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace ruvo_common::log
