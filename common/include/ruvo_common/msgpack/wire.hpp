// MessagePack record forms of the small wire types, for the room records:
//   PeerId          an unsigned integer
//   SocketAddress   an unsigned integer
//   ChannelMask     an unsigned integer
//   ChannelMaskPair [peer id, mask]                      (peer 1, mask 3: 92 01 03)
//   FixedCoord      {"bits": raw}                        (raw as a signed integer)
//   Position        {"x": .., "y": .., "z": .., "channel": n}
#pragma once

#include <ruvo_common/channel.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/position.hpp>
#include <ruvo_common/socket_address.hpp>

namespace ruvo_common::msgpack {

inline void write(Writer& w, api::PeerId id) { w.uint(id.value); }
inline void write(Writer& w, api::SocketAddress a) { w.uint(a.value); }
inline void write(Writer& w, channel::ChannelMask m) { w.uint(m.bits); }
inline void write(Writer& w, channel::Channel c) { w.uint(c.value()); }
inline void write(Writer& w, const channel::ChannelMaskPair& p) {
  w.array_header(2);
  write(w, p.first);
  write(w, p.second);
}
inline void write(Writer& w, position::FixedCoord c) { w.map_header(1).str("bits").sint(c.bits); }
inline void write(Writer& w, const position::Position& p) {
  w.map_header(4);
  w.str("x");
  write(w, p.x);
  w.str("y");
  write(w, p.y);
  w.str("z");
  write(w, p.z);
  w.str("channel");
  write(w, p.channel);
}

}  // namespace ruvo_common::msgpack
