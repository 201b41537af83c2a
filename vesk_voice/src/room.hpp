// VeskRoom: the Python handle of one room of the room client, with its connection statistics
// (VeskConnectionStats) and the async iterators over its datagrams and events.
#pragma once

#include <memory>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/relay_bound.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <string>

#include "cipher.hpp"
#include "py/ref.hpp"

namespace vesk_voice::room {

// Creates the room on `pool` with its sink, its cipher bound when `cipher` is given (VeskError
// "cipher is already bound to another room", or the crypto error's text; no room then) and returns
// the new VeskRoom object (GIL held; nullptr with an error). The room task starts at once;
// nothing waits for the network.
PyObject* join(const std::shared_ptr<ruvo_client_lib::connection_pool::ConnectionPool>& pool,
               std::string gateway, ruvo_common::api::ruvo::room::HelloRoom hello,
               const std::shared_ptr<cipher::CipherInner>& cipher);

// What the RPC filter of a room joined with or without a cipher adds at most to the user data
// and messages the server relays (the cipher's hook states its envelope), before the room is.
ruvo_client_lib::room::FilterOverhead filter_overhead(bool with_cipher);

// The classes; borrowed, nullptr with an error.
PyTypeObject* room_class();
PyTypeObject* connection_stats_class();
PyTypeObject* datagram_stream_class();
PyTypeObject* rpc_stream_class();

}  // namespace vesk_voice::room
