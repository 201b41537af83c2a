/*
 * Passes each message to the user's callback and times the call. Every emit builds a
 * DownstreamMessage and sends it through deliver, which records the callback's duration, in
 * seconds, into the window for its kind: events for room status and RPC, media, or sockets. Each
 * window's statistics sit behind that window's own mutex, so sample counts can be read while
 * deliveries go on.
 */
#include <chrono>
#include <ruvo_client_lib/downstream.hpp>

namespace ruvo_client_lib {

Downstream::Downstream(Callback callback) : inner_(std::make_shared<Inner>()) {
  inner_->callback = std::move(callback);
}

void Downstream::deliver(Window& window, DownstreamMessage message) const {
  const auto start = std::chrono::steady_clock::now();
  inner_->callback(std::move(message));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and leftover nanoseconds are converted separately so the float keeps sub-second
  // precision: 2.5 s elapsed gives 2 + 500000000 / 1e9 = 2.5.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const float value = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
  // The lock is taken only after the callback returns, so a slow callback never holds the window
  // mutex.
  std::lock_guard lock(window.mutex);
  window.stats.add(value);
}

void Downstream::emit_room_status(std::shared_ptr<room::Room> room, downstream::RoomStatus status,
                                  std::string reason) const {
  deliver(inner_->events,
          DownstreamMessage{DownstreamMessage::Status{std::move(room), status, std::move(reason)}});
}

void Downstream::emit_rpc(std::shared_ptr<room::Room> room, std::string text,
                          std::optional<downstream::Joined> joined) const {
  deliver(inner_->events, DownstreamMessage{DownstreamMessage::Rpc{std::move(room), std::move(text),
                                                                   std::move(joined)}});
}

void Downstream::emit_media(std::shared_ptr<room::Room> room, std::uint32_t peer_id,
                            std::uint32_t stream_id, std::uint64_t channel_mask,
                            std::uint64_t session_id, ruvo_common::Bytes body,
                            ruvo_common::datagram::Datagram parsed) const {
  deliver(inner_->media, DownstreamMessage{DownstreamMessage::Media{
                             peer_id, stream_id, channel_mask, std::move(room), session_id,
                             std::move(body), std::move(parsed)}});
}

void Downstream::emit_socket(std::shared_ptr<socket::Socket> socket,
                             ruvo_common::Bytes data) const {
  deliver(inner_->sockets,
          DownstreamMessage{DownstreamMessage::Socket{std::move(socket), std::move(data)}});
}

// Locks the window so that reading the count does not race with deliver adding a sample.
std::size_t Downstream::samples(const Window& window) {
  std::lock_guard lock(window.mutex);
  return window.stats.samples().size();
}
std::size_t Downstream::event_samples() const { return samples(inner_->events); }
std::size_t Downstream::media_samples() const { return samples(inner_->media); }
std::size_t Downstream::socket_samples() const { return samples(inner_->sockets); }

}  // namespace ruvo_client_lib
