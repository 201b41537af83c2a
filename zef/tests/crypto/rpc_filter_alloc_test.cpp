// Allocations of the room's hook per voice datagram: sealing writes into the caller's buffer
// (none); opening works in the received buffer when nothing else holds it (none), as the
// room's receive path hands it over, and otherwise builds the opened body as shared bytes in
// one allocation. Both run for every datagram of every peer in a room.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ruvo_common/bytes.hpp>
#include <vector>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/rpc_filter.hpp>

// The replacement operator new that counts is defined once for this program, in
// audio/pipeline/decoder_push_test.cpp.
#include "../../../common/tests/support/counting.hpp"
#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using ruvo_common::api::PeerId;
using ruvo_common::testing::CountAllocations;
using testing::master_for;
using testing::Recorded;
using testing::RecordingCallbacks;
using Filter = CryptoRpcFilter<RecordingCallbacks>;
using Shared = SharedCipherState<RecordingCallbacks>;

std::shared_ptr<Filter> hook(Recorded& record) {
  return std::make_shared<Filter>(std::make_shared<Shared>(CipherState<RecordingCallbacks>(
      *CipherImpl<RecordingCallbacks>::create(RecordingCallbacks{&record}, master_for("secret")))));
}

TEST(CryptoRpcFilterAllocations, SealNoneOpenNoneOrOne) {
  Recorded sender_record, receiver_record;
  auto sender = hook(sender_record);
  auto receiver = hook(receiver_record);
  auto user_data = sender->outgoing_user_data({});
  ASSERT_TRUE(user_data);
  ASSERT_TRUE(receiver->incoming_user_data(PeerId(1), *user_data));

  // An audio datagram body (kind, sender 1, no positions, then content) behind its prefix.
  std::vector<std::uint8_t> body = {0x01, 0x01, 0x90};
  for (int i = 0; i < 160; ++i) body.push_back(static_cast<std::uint8_t>(i));
  std::vector<std::vector<std::uint8_t>> sealed;
  for (std::size_t header_size : {0u, 3u}) {  // read by the hook, or handed over in place
    std::vector<std::uint8_t> out(body.size() + sender->datagram_overhead());
    std::copy_n(body.begin(), header_size, out.begin());
    CountAllocations any(1);
    auto n = sender->seal_datagram(header_size, std::span(body).subspan(header_size), out);
    ASSERT_TRUE(n) << n.error();
    out.resize(*n);
    EXPECT_EQ(any.count(), 0u) << "header size " << header_size;
    sealed.push_back(std::move(out));
  }

  // Held elsewhere too: opened into an allocation of its own, the received bytes unchanged.
  const auto held = ruvo_common::Bytes::copy_from(sealed[0]);
  std::expected<ruvo_common::Bytes, std::string> opened;
  {
    CountAllocations any(1);
    opened = receiver->open_datagram(PeerId(1), held);
    EXPECT_EQ(any.count(), 1u);
  }
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, std::span<const std::uint8_t>(body));
  EXPECT_EQ(held, std::span<const std::uint8_t>(sealed[0]));

  // Handed over: opened where it lies, a slice of the received buffer.
  auto sole = ruvo_common::Bytes::copy_from(sealed[1]);
  const std::uint8_t* const start = sole.data();
  const std::size_t size = sole.size();
  {
    CountAllocations any(1);
    opened = receiver->open_datagram(PeerId(1), std::move(sole));
    EXPECT_EQ(any.count(), 0u);
  }
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, std::span<const std::uint8_t>(body));
  EXPECT_GE(opened->data(), start);
  EXPECT_LE(opened->data() + opened->size(), start + size);
}

}  // namespace
}  // namespace zef::crypto
