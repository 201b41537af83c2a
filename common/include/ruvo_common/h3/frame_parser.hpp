// FrameParser: takes HTTP/3 frames off a stream's bytes as they arrive, without I/O of its own.
// The owner asks wanted(), reads at most that many bytes from the stream and pushes them; the
// parser never wants a byte beyond the end of the frame under way, so after a frame has come
// out nothing of the next one has been taken off the stream.
//
// What a peer can make it buffer is bounded:
//   - HEADERS, SETTINGS and DATA payloads are buffered whole, up to FrameLimits (a DATA payload
//     that arrived in one piece comes out as a slice of it, not a copy); a longer one
//     is refused with FrameError TooLarge as soon as its length is known, and the parser stays
//     failed (the stream cannot be resynchronised without reading the payload).
//   - Reserved and unknown frames are skipped as their bytes arrive, never buffered: a reserved
//     frame comes out as Reserved(type) with an empty payload, an unknown one as
//     UnknownFrame(type), after which the parser stands at the next frame.
//   - WEBTRANSPORT_STREAM comes out as soon as its session id is complete.
// At the end of the stream, finish() returns nothing when no frame was begun, else
// Incomplete(needed) after logging "unexpected end of stream, while reading h3 frame" at DEBUG
// (target ruvo_common::h3::frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/h3/frame.hpp>
#include <vector>

namespace ruvo_common::h3 {

struct FrameLimits {
  std::size_t headers = 64 * 1024;
  std::size_t settings = 16 * 1024;
  std::size_t data = 64 * 1024;
};

class FrameParser {
 public:
  explicit FrameParser(FrameLimits limits = {}) : limits_(limits) {}

  // How many bytes to read next: at least 1 while the parser can go on, never past the end of
  // the current frame; 0 once it has failed for good.
  std::size_t wanted() const;
  // Feeds bytes read from the stream; `chunk` must be non-empty and at most wanted() long.
  // Returns a frame or an error once one is complete.
  std::optional<FrameResult> push(Bytes chunk);
  // The stream has ended (or failed).
  std::optional<FrameResult> finish() const;
  // The error the parser stopped at for good (TooLarge), if any.
  const std::optional<FrameError>& failure() const { return failure_; }
  // Bytes of the current frame held in memory.
  std::size_t buffered() const { return chain_.remaining(); }

 private:
  enum class State { Header, Payload, Skip };
  std::optional<FrameResult> header_complete();
  [[nodiscard]] FrameResult decode_buffered();  // the whole frame is in chain_
  void reset();

  FrameLimits limits_;
  State state_ = State::Header;
  buffer_chain::BufferChain chain_;  // bytes of the current frame
  std::uint64_t type_ = 0;
  std::uint64_t header_size_ = 0;
  std::uint64_t frame_size_ = 0;  // header plus payload, once the header is known
  std::uint64_t skip_left_ = 0;   // payload bytes still to drop in Skip
  std::optional<FrameError> failure_;
};

}  // namespace ruvo_common::h3
