// MediaPath: the one owner of a room's voice datagrams, in both directions.
//
// Out (send_datagram on any thread): the session prefix the application wrote is split off,
// the header is parsed once, a sender of 0 becomes the own peer id (another peer's id is
// refused), the carried positions are handed back for the stored hello, the body is sealed
// through the room's cipher hook and framed with the current session's id. A media or audio
// header goes out written anew in its smallest forms, as the server relays it: a sealed
// datagram authenticates its header, so one the server rewrote would not open.
//
// In (the worker, on the pool thread): the prefix is split off, the body opened through the
// cipher hook (socket datagrams are not end-to-end encrypted and skip it), parsed once; what
// fails any step is dropped and counted, never the end of the session. A media datagram goes
// downstream with its channel mask, as the parsed datagram and the slice of its opened body.
//
// Each transform happens here and nowhere else; the audio engine reads and writes datagrams
// without a prefix and the binding only converts to and from Python.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_client_lib/room/dropped.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/varint.hpp>
#include <span>
#include <string>
#include <vector>

namespace ruvo_client_lib::room {

class Room;

enum class MediaErrorKind {
  Unframed,           // the split's text: "session prefix cut short"
  ClaimsOtherSender,  // "datagram claims sender {}, but own peer id is {}"
  Sealing,            // the cipher hook's reason
};
using MediaError = ruvo_common::BasicError<MediaErrorKind>;

// A received datagram past the in-path: the session it came on, its opened body (kind byte
// on) and that body parsed once; payloads in `parsed` are slices of `body`.
struct ReceivedDatagram {
  std::uint64_t session_id = 0;
  ruvo_common::Bytes body;
  ruvo_common::datagram::Datagram parsed;
};

// An outgoing datagram once its header has been read and stamped, before sealing.
struct PreparedDatagram {
  std::span<const std::uint8_t> body;  // the caller's bytes behind the prefix
  // The length of the header the media path read at the front of `body` (kind byte on); 0
  // when it did not read one (the cipher hook then reads what it needs itself).
  std::size_t header_size = 0;
  // The media header of a media or audio datagram when it is to be written anew behind the
  // kind byte: the own peer id in place of 0, or a header not given in its smallest forms.
  std::optional<ruvo_common::datagram::MediaHeader> media;
  // The positions the header carries (none without a media header; kinds from 3 on count
  // when theirs reads).
  ruvo_common::datagram::PositionList positions;
};

class MediaPath {
 public:
  explicit MediaPath(std::shared_ptr<RpcFilter> cipher)
      : cipher_(std::move(cipher)), overhead_(cipher_->datagram_overhead()) {}

  // ---- out ----
  // Splits off the prefix and reads the header of `datagram` (as the application wrote it).
  // A sender of 0 becomes `own` when the own peer id is known; a different sender is
  // ClaimsOtherSender. Bytes that do not read as a media or audio header go out unchanged.
  [[nodiscard]] static std::expected<PreparedDatagram, MediaError> prepare(
      std::span<const std::uint8_t> datagram, std::optional<ruvo_common::api::PeerId> own);
  // The prepared datagram sealed through the cipher hook behind the prefix of `session_id`:
  // the bytes that go on the wire, in one buffer. The header (a media header anew, any other
  // as given) is written once where it goes; the hook seals the content from the caller's
  // bytes behind it.
  [[nodiscard]] std::expected<ruvo_common::Bytes, MediaError> seal_and_frame(
      const PreparedDatagram& prepared, ruvo_common::VarInt session_id) const;

  // ---- in ----
  // Split, open, parse. Nothing when the datagram was dropped (and counted) or carries
  // nothing to deliver (a kind from 3 on without a media header).
  std::optional<ReceivedDatagram> open(ruvo_common::Bytes datagram);
  // A media datagram to the room's downstream with its channel mask.
  static void deliver(const std::shared_ptr<Room>& room, ReceivedDatagram received);

  RpcFilter& cipher() const { return *cipher_; }
  const std::shared_ptr<RpcFilter>& cipher_handle() const { return cipher_; }
  // The received datagrams dropped instead of delivered (over all sessions of the room).
  DroppedDatagrams& dropped() { return dropped_; }
  const DroppedDatagrams& dropped() const { return dropped_; }

 private:
  std::shared_ptr<RpcFilter> cipher_;
  std::size_t overhead_;  // the hook's, which does not change
  DroppedDatagrams dropped_;
};

}  // namespace ruvo_client_lib::room
