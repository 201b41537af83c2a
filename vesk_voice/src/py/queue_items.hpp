// QueueItems: the items an AsyncQueue holds for Python, in order, of which the lossy ones
// (datagrams, which may be lost on the way anyway) are bounded: while their bytes are above
// the bound, the oldest lossy item goes (the newest always stays) and is counted. The other
// items (events, reliable socket messages) are all kept, however many wait.
//
// Lossy and kept items wait in two lines, each stamped with its place in the whole order, so
// that dropping the oldest lossy one and taking the next of either is constant time. No lock
// of its own: the AsyncQueue's guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace vesk_voice::py {

template <class T>
struct QueueBound {
  std::size_t max_bytes = 0;
  bool (*lossy)(const T& item) = nullptr;  // null: every item is lossy
  std::size_t (*bytes)(const T& item) = nullptr;
};

template <class T>
class QueueItems {
 public:
  QueueItems() = default;
  explicit QueueItems(QueueBound<T> bound) : bound_(bound) {}

  bool empty() const { return kept_.empty() && lossy_.empty(); }
  std::size_t size() const { return kept_.size() + lossy_.size(); }
  // Lossy items dropped so far.
  std::uint64_t dropped() const { return dropped_; }

  // At the back; the oldest lossy items go while the bound is exceeded. How many went.
  std::uint64_t push_back(T item) {
    const std::int64_t order = back_++;
    if (!is_lossy(item)) {
      kept_.push_back({order, std::move(item)});
      return 0;
    }
    lossy_bytes_ += bound_.bytes(item);
    lossy_.push_back({order, std::move(item)});
    std::uint64_t dropped = 0;
    while (lossy_bytes_ > bound_.max_bytes && lossy_.size() > 1) {
      lossy_bytes_ -= bound_.bytes(lossy_.front().item);
      lossy_.pop_front();
      ++dropped;
    }
    dropped_ += dropped;
    return dropped;
  }

  // Back at the head, ahead of everything (an item whose delivery was undone).
  void push_front(T item) {
    const std::int64_t order = --front_;
    if (is_lossy(item)) {
      lossy_bytes_ += bound_.bytes(item);
      lossy_.push_front({order, std::move(item)});
    } else {
      kept_.push_front({order, std::move(item)});
    }
  }

  std::optional<T> pop_front() {
    if (empty()) return std::nullopt;
    const bool from_lossy =
        kept_.empty() || (!lossy_.empty() && lossy_.front().order < kept_.front().order);
    auto& line = from_lossy ? lossy_ : kept_;
    T item = std::move(line.front().item);
    line.pop_front();
    if (from_lossy) lossy_bytes_ -= bound_.bytes(item);
    return item;
  }

 private:
  struct Entry {
    std::int64_t order;
    T item;
  };

  bool is_lossy(const T& item) const {
    return bound_.bytes != nullptr && (bound_.lossy == nullptr || bound_.lossy(item));
  }

  QueueBound<T> bound_;
  std::deque<Entry> kept_;
  std::deque<Entry> lossy_;
  std::size_t lossy_bytes_ = 0;
  std::int64_t back_ = 0;   // the order of the next item at the back
  std::int64_t front_ = 0;  // the order of the last item put back at the head
  std::uint64_t dropped_ = 0;
};

}  // namespace vesk_voice::py
