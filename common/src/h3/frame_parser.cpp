/*
 * Parses HTTP/3 frames as chunks arrive. The caller asks wanted() how many bytes the current step
 * may take, then pushes a chunk no larger, and gets a FrameResult once a frame is complete. State
 * goes from Header to Payload for DATA, HEADERS and SETTINGS, which are buffered whole and then
 * decoded, or to Skip for other types, whose payload is dropped as it arrives. reset returns it to
 * Header after each frame. A frame over its limit sets failure_, after which wanted() is 0, and
 * finish() reports an unfinished frame at the end of the stream.
 */
#include <limits>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame_parser.hpp>
#include <ruvo_common/log.hpp>
#include <stdexcept>

namespace ruvo_common::h3 {
namespace {

constexpr std::string_view kTarget = "ruvo_common::h3::frame";

// Saturates where size_t is narrower than 64 bits.
std::size_t clamp_size(std::uint64_t n) {
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

}  // namespace

// In Header state the parser never asks past the two varints, so a chunk can carry no payload
// bytes into this state. Empty asks for 2 bytes. A 1-byte type followed by 0x80 with 2 bytes
// buffered asks for 1 + 4 - 2 = 3.
std::size_t FrameParser::wanted() const {
  if (failure_) return 0;
  switch (state_) {
    case State::Header: {
      const std::size_t buffered = chain_.remaining();
      if (buffered == 0) return 2;  // no frame is shorter
      auto cursor = chain_.cursor();
      const std::size_t type_len = VarInt::length_from_first_byte(cursor.get_u8());
      if (buffered <= type_len) return type_len + 1 - buffered;
      cursor.advance(type_len - 1);
      const std::size_t len_len = VarInt::length_from_first_byte(cursor.get_u8());
      return type_len + len_len - buffered;
    }
    case State::Payload:
      return clamp_size(frame_size_ - chain_.remaining());
    case State::Skip:
      return clamp_size(skip_left_);
  }
  return 0;
}

std::optional<FrameResult> FrameParser::push(Bytes chunk) {
  // After a failure wanted() is 0, so every further push throws.
  if (chunk.empty() || chunk.size() > wanted()) {
    throw std::logic_error("FrameParser::push beyond what the frame needs");
  }
  switch (state_) {
    case State::Header:
      chain_.push(std::move(chunk));
      {
        auto cursor = chain_.cursor();
        // Both varints must be complete before the frame size is known; until then the parser
        // waits for more.
        auto type = read_varint(cursor);
        auto length = type ? read_varint(cursor) : std::nullopt;
        if (!length) return std::nullopt;
        type_ = *type;
        frame_size_ = cursor.consumed() + *length;
      }
      return header_complete();
    case State::Payload:
      chain_.push(std::move(chunk));
      if (chain_.remaining() < frame_size_) return std::nullopt;
      return decode_buffered();
    case State::Skip:
      // wanted() capped the chunk at skip_left_, so the count cannot go below zero.
      skip_left_ -= chunk.size();
      if (skip_left_ > 0) return std::nullopt;
      {
        const std::uint64_t type = type_;
        reset();
        if (is_reserved_frame_type(type)) return FrameResult(Frame{Frame::Reserved{type, {}}});
        return FrameResult(std::unexpected(FrameError::unknown_frame(type)));
      }
  }
  return std::nullopt;
}

FrameResult FrameParser::decode_buffered() {
  FrameResult result = [&]() -> FrameResult {
    // The DATA header is stepped over and the rest split off. Any other type is decoded from the
    // buffered frame, header included.
    if (type_ == number(FrameType::DATA)) {
      // Split off rather than decoded, so a payload within one received buffer is not copied.
      chain_.advance(header_size_);
      return Frame{Frame::Data{chain_.split_to(chain_.remaining())}};
    }
    auto cursor = chain_.cursor();
    return Frame::decode(cursor);
  }();
  reset();
  return result;
}

std::optional<FrameResult> FrameParser::header_complete() {
  // Because wanted() stops exactly at the end of the header, the chain now holds the header and
  // nothing else.
  const std::uint64_t header_size = chain_.remaining();
  header_size_ = header_size;
  const std::uint64_t length = frame_size_ - header_size;
  std::optional<std::size_t> limit;
  switch (type_) {
    // This frame has no payload, since its second varint was the session id, so it is decoded at
    // once.
    case number(FrameType::WEBTRANSPORT_STREAM):
      return decode_buffered();
    case number(FrameType::DATA):
      limit = limits_.data;
      break;
    case number(FrameType::HEADERS):
      limit = limits_.headers;
      break;
    case number(FrameType::SETTINGS):
      limit = limits_.settings;
      break;
    default:
      break;
  }
  if (limit) {
    // For example, a limit of 16 and a length of 17 give TooLarge. failure_ keeps it for finish()
    // and blocks further pushes.
    if (length > *limit) {
      failure_ = FrameError::too_large(type_, *limit);
      return FrameResult(std::unexpected(*failure_));
    }
    state_ = State::Payload;
    // An empty payload must be decoded now: with nothing left, wanted() would be 0 and no push
    // could follow.
    if (length == 0) return decode_buffered();
    return std::nullopt;
  }
  // Reserved or unknown: the payload is dropped as it arrives.
  chain_.clear();
  state_ = State::Skip;
  skip_left_ = length;
  if (length == 0) {
    const std::uint64_t type = type_;
    reset();
    if (is_reserved_frame_type(type)) return FrameResult(Frame{Frame::Reserved{type, {}}});
    return FrameResult(std::unexpected(FrameError::unknown_frame(type)));
  }
  return std::nullopt;
}

// An empty Header state is a clean end. A partial header asks for 2 bytes, or one more than is
// buffered. Payload and Skip ask for the whole frame size.
std::optional<FrameResult> FrameParser::finish() const {
  if (failure_) return FrameResult(std::unexpected(*failure_));
  std::uint64_t needed = 0;
  switch (state_) {
    case State::Header:
      if (chain_.empty()) return std::nullopt;
      needed = chain_.remaining() < 2 ? 2 : chain_.remaining() + 1;
      break;
    case State::Payload:
    case State::Skip:
      needed = frame_size_;
      break;
  }
  log::debug(kTarget, "unexpected end of stream, while reading h3 frame");
  return FrameResult(std::unexpected(FrameError::incomplete(needed)));
}

// failure_ is left set, so a frame that was too large stays fatal.
void FrameParser::reset() {
  state_ = State::Header;
  chain_.clear();
  type_ = 0;
  header_size_ = 0;
  frame_size_ = 0;
  skip_left_ = 0;
}

}  // namespace ruvo_common::h3
