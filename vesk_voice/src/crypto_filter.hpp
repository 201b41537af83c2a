// The room's cipher hook over a room's cipher state: the four RPC operations of the cipher's
// CryptoRpcFilter, the sealing and opening of voice datagram bodies, and the room's event texts
// and status changes for the cipher to follow, behind the room client's interface. Each takes
// the state's mutex (after the room's hello lock, when the room client holds that); a poisoned
// state, like every failure of the cipher, gives nothing, so the room client drops the item
// (an outgoing datagram fails with "cipher unusable").
#pragma once

#include <memory>
#include <ruvo_client_lib/room/filter.hpp>

#include "cipher_context.hpp"

namespace vesk_voice::cipher {

std::shared_ptr<ruvo_client_lib::room::RpcFilter> make_filter(std::shared_ptr<CipherState> state);

}  // namespace vesk_voice::cipher
