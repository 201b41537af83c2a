// The byte stream of a reliable peer socket, fed in pieces of sizes taken from the input: the
// decoder never hands out more than a chunk's announced length, nor more bytes than it
// consumed.
#include <algorithm>
#include <cstdint>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/socket_stream/codec.hpp>
#include <span>
#include <vector>

#include "check.hpp"

using namespace ruvo_common;
using ruvo_common::fuzz::check;

// A length prefix is at most nine bytes and pieces at most 17: 256 bytes hold many items and
// piece boundaries. Longer inputs reach no new state, and at one byte per piece each byte costs
// a push and a decode, so they only slow the search down.
extern "C" const std::size_t vesk_fuzz_max_len = 256;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size the transport delivers.
  const std::size_t piece = 1 + data[0] % 17;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  socket_stream::SocketStreamDecoder decoder;
  socket_stream::SocketStreamEncoder encoder;
  buffer_chain::BufferChain chain;
  std::vector<std::uint8_t> reencoded;
  std::size_t fed = 0;
  std::uint64_t owed = 0;
  std::size_t data_total = 0;
  bool failed = false;
  while (!failed) {
    if (fed < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - fed);
      chain.push(Bytes::copy_from(stream.subspan(fed, n)));
      fed += n;
    }
    while (true) {
      auto item = decoder.decode(chain);
      if (!item) {
        failed = true;
        break;
      }
      if (!*item) break;
      const socket_stream::SocketStream& s = **item;
      if (s.kind == socket_stream::SocketStream::Kind::Length) {
        check(owed == 0);
        owed = s.length;
      } else {
        check(s.data.size() > 0 && s.data.size() <= owed);
        owed -= s.data.size();
        data_total += s.data.size();
      }
      check(decoder.pending() == owed);
      encoder.encode(s, reencoded);
    }
    if (fed == stream.size()) break;
  }
  if (!failed) {
    // Everything consumed was given out as items. (Not byte for byte: a length may come in
    // any integer form, and is written back in the smallest.)
    const std::size_t consumed = stream.size() - chain.remaining();
    check(reencoded.size() <= consumed);
    check(data_total <= consumed);
  }
  return 0;
}
