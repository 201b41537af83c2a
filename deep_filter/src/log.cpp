/*
 * Stores one process-wide log forwarder as two atomic function pointers; write sends messages to
 * it under kTarget, and while no write function is installed nothing is enabled or written.
 */
#include <atomic>
#include <deep_filter/log.hpp>

namespace deep_filter::log {

namespace {

// Both pointers change together only through set_forwarder; readers take one snapshot each.
std::atomic<bool (*)(Level)> g_enabled{nullptr};
std::atomic<void (*)(Level, std::string_view, std::string_view)> g_write{nullptr};

}  // namespace

void set_forwarder(Forwarder forwarder) {
  // Clearing write first means a reader that loads the new write through acquire also sees the new
  // enabled; during the swap, readers may see no writer.
  g_write.store(nullptr, std::memory_order_release);
  g_enabled.store(forwarder.enabled, std::memory_order_release);
  g_write.store(forwarder.write, std::memory_order_release);
}

bool enabled(Level level) {
  auto* write = g_write.load(std::memory_order_acquire);
  auto* is_enabled = g_enabled.load(std::memory_order_acquire);
  if (write == nullptr) return false;
  return is_enabled == nullptr || is_enabled(level);
}

void write(Level level, std::string_view message) {
  if (auto* w = g_write.load(std::memory_order_acquire)) w(level, kTarget, message);
}

}  // namespace deep_filter::log
