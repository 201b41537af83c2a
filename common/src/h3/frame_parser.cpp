#include <limits>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame_parser.hpp>
#include <ruvo_common/log.hpp>
#include <stdexcept>

namespace ruvo_common::h3 {
namespace {

constexpr std::string_view kTarget = "ruvo_common::h3::frame";

std::size_t clamp_size(std::uint64_t n) {
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

}  // namespace

std::size_t FrameParser::wanted() const {
  if (failure_) return 0;
  switch (state_) {
    case State::Header: {
      if (buffered_ == 0) return 2;  // no frame is shorter
      ChunkCursor cursor(chunks_);
      const std::size_t type_len = VarInt::length_from_first_byte(cursor.get_u8());
      if (buffered_ <= type_len) return type_len + 1 - buffered_;
      cursor.skip(type_len - 1);
      const std::size_t len_len = VarInt::length_from_first_byte(cursor.get_u8());
      return type_len + len_len - buffered_;
    }
    case State::Payload:
      return clamp_size(frame_size_ - buffered_);
    case State::Skip:
      return clamp_size(skip_left_);
  }
  return 0;
}

std::optional<FrameResult> FrameParser::push(Bytes chunk) {
  if (chunk.empty() || chunk.size() > wanted()) {
    throw std::logic_error("FrameParser::push beyond what the frame needs");
  }
  switch (state_) {
    case State::Header:
      buffered_ += chunk.size();
      chunks_.push_back(std::move(chunk));
      {
        ChunkCursor cursor(chunks_);
        auto type = cursor.read_varint();
        auto length = type ? cursor.read_varint() : std::nullopt;
        if (!length) return std::nullopt;
        type_ = *type;
        frame_size_ = cursor.consumed() + *length;
      }
      return header_complete();
    case State::Payload: {
      buffered_ += chunk.size();
      chunks_.push_back(std::move(chunk));
      if (buffered_ < frame_size_) return std::nullopt;
      ChunkCursor cursor(chunks_);
      FrameResult result = Frame::decode(cursor);
      reset();
      return result;
    }
    case State::Skip:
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

std::optional<FrameResult> FrameParser::header_complete() {
  const std::uint64_t header_size = buffered_;
  const std::uint64_t length = frame_size_ - header_size;
  std::optional<std::size_t> limit;
  switch (type_) {
    case number(FrameType::WEBTRANSPORT_STREAM): {
      ChunkCursor cursor(chunks_);
      FrameResult result = Frame::decode(cursor);
      reset();
      return result;
    }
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
    if (length > *limit) {
      failure_ = FrameError::too_large(type_, *limit);
      return FrameResult(std::unexpected(*failure_));
    }
    state_ = State::Payload;
    if (length == 0) {
      ChunkCursor cursor(chunks_);
      FrameResult result = Frame::decode(cursor);
      reset();
      return result;
    }
    return std::nullopt;
  }
  // Reserved or unknown: the payload is dropped as it arrives.
  chunks_.clear();
  buffered_ = 0;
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

std::optional<FrameResult> FrameParser::finish() const {
  if (failure_) return FrameResult(std::unexpected(*failure_));
  std::uint64_t needed = 0;
  switch (state_) {
    case State::Header:
      if (buffered_ == 0) return std::nullopt;
      needed = buffered_ < 2 ? 2 : buffered_ + 1;
      break;
    case State::Payload:
    case State::Skip:
      needed = frame_size_;
      break;
  }
  log::debug(kTarget, "unexpected end of stream, while reading h3 frame");
  return FrameResult(std::unexpected(FrameError::incomplete(needed)));
}

void FrameParser::reset() {
  state_ = State::Header;
  chunks_.clear();
  buffered_ = 0;
  type_ = 0;
  frame_size_ = 0;
  skip_left_ = 0;
}

}  // namespace ruvo_common::h3
