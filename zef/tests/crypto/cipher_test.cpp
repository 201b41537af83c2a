// Two rooms' ciphers talking through their filters and datagram operations, as the room
// client and the binding drive them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/rpc_filter.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using testing::bytes;
using testing::master_for;
using testing::Recorded;
using testing::RecordingCallbacks;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;
using State = CipherState<RecordingCallbacks>;
using Shared = SharedCipherState<RecordingCallbacks>;

std::optional<MasterKey> key_of(const char* password) {
  if (password == nullptr) return std::nullopt;
  return master_for(password);
}

struct Peer {
  explicit Peer(const char* password)
      : state(*CipherImpl<RecordingCallbacks>::create(RecordingCallbacks{&record},
                                                      key_of(password))) {}
  Recorded record;
  State state;
};

const Bytes kUserData = bytes({0x81, 0xA1, 0x6E, 0x05});
// A voice datagram body (behind its session prefix): kind 1, sender 7, no positions, content.
const Bytes kVoice = bytes({0x01, 0x07, 0x90, 0x81, 0x01, 0xC4, 0x02, 0xAB, 0xCD});

// A datagram body sealed as the room's hook seals one whose header it reads itself.
std::expected<Bytes, CryptoError> seal_body(State& state, const Bytes& body) {
  Bytes out(body.size() + kDatagramOverhead);
  auto n = state.seal_datagram(0, body, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// A received datagram body from `peer`, opened as the room's hook opens it.
std::expected<Bytes, CryptoError> open_body(State& state, std::uint32_t peer, const Bytes& body) {
  auto opened = state.open_datagram(peer, ruvo_common::Bytes::copy_from(body));
  if (!opened) return std::unexpected(opened.error());
  return opened->to_vector();
}

// Sends a's user data to b (as the room client would: through both filters).
std::optional<Bytes> hand_user_data(Peer& a, std::uint32_t a_id, Peer& b) {
  auto out = a.state.outgoing_user_data(kUserData);
  if (!out) return std::nullopt;
  return b.state.incoming_user_data(a_id, *out);
}

TEST(Cipher, SamePasswordBothWays) {
  Peer a("secret"), b("secret");
  ASSERT_EQ(hand_user_data(a, 1, b), kUserData);
  ASSERT_EQ(hand_user_data(b, 2, a), kUserData);
  EXPECT_EQ(a.state.cipher.decryption.get_peer_status(2), PeerStatus::Encrypted);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::Encrypted);

  auto sent = seal_body(a.state, kVoice);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(to_hex(std::span(*sent).first(3)), to_hex(std::span(kVoice).first(3)));  // header
  EXPECT_NE(*sent, kVoice);
  EXPECT_EQ(open_body(b.state, 1, *sent), kVoice);

  auto message = b.state.outgoing_message(bytes({0xA1, 0x68}));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(a.state.incoming_message(2, *message), bytes({0xA1, 0x68}));
  EXPECT_EQ(a.state.incoming_message(2, *message), std::nullopt);  // replayed: dropped
}

TEST(Cipher, DifferentPasswordsDropEverything) {
  Peer a("secret"), b("other");
  EXPECT_EQ(hand_user_data(a, 1, b), std::nullopt);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::PasswordMismatch);
  auto sent = seal_body(a.state, kVoice);
  ASSERT_TRUE(sent.has_value());
  auto got = open_body(b.state, 1, *sent);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "missing peer key to decrypt data");
}

TEST(Cipher, OneSideWithoutCipherPassword) {
  Peer a("secret"), b(nullptr);
  EXPECT_EQ(hand_user_data(b, 2, a), std::nullopt);
  EXPECT_EQ(hand_user_data(a, 1, b), std::nullopt);
  EXPECT_EQ(a.state.cipher.decryption.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::PasswordMismatch);
  // Plain voice from b is refused by a.
  EXPECT_EQ(seal_body(b.state, kVoice), kVoice);
  EXPECT_EQ(open_body(a.state, 2, kVoice).error().text(),
            "received unecrypted data in an encrypted room");
}

TEST(Cipher, PasswordChangeMatrix) {
  Peer a("secret"), b("other");
  EXPECT_EQ(hand_user_data(a, 1, b), std::nullopt);

  // b takes a's password: a's stored user data opens, exactly one update, and b's own user
  // data is re-sent under a new key.
  ASSERT_TRUE(b.state.cipher.change_master_key(master_for("secret")).has_value());
  ASSERT_EQ(b.record.user_data.size(), 1u);
  EXPECT_EQ(b.record.user_data[0].first, 1u);
  EXPECT_EQ(b.record.user_data[0].second, kUserData);
  EXPECT_EQ(b.record.resends, 1);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::Encrypted);
  EXPECT_EQ(hand_user_data(b, 2, a), kUserData);

  // The same password again: a new own key and a re-send, peers as they were.
  const Bytes salt_before(b.state.cipher.encryption.own_key()->salt().begin(),
                          b.state.cipher.encryption.own_key()->salt().end());
  ASSERT_TRUE(b.state.cipher.change_master_key(master_for("secret")).has_value());
  EXPECT_EQ(b.record.resends, 2);
  EXPECT_EQ(b.record.user_data.size(), 1u);
  EXPECT_NE(to_hex(b.state.cipher.encryption.own_key()->salt()), to_hex(salt_before));
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::Encrypted);

  // No password: no own key, encrypted peers read -1, the user data goes out plain.
  ASSERT_TRUE(b.state.cipher.change_master_key(std::nullopt).has_value());
  EXPECT_EQ(b.record.resends, 3);
  EXPECT_EQ(b.state.cipher.encryption.own_key(), nullptr);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.state.outgoing_user_data(kUserData), kUserData);
}

// A change whose keys were derived ahead, without the lock, judges the peers as a change made
// at once; a peer whose user data (a new own key) came in between is judged by that.
TEST(Cipher, PasswordChangeDerivedAheadOfItsLock) {
  Peer a("secret"), c("secret"), b("other");
  EXPECT_EQ(hand_user_data(a, 1, b), std::nullopt);
  EXPECT_EQ(hand_user_data(c, 3, b), std::nullopt);
  const auto key = master_for("secret");
  auto change =
      CipherImpl<RecordingCallbacks>::derive_change(key, b.state.cipher.materials_for_change(key));
  ASSERT_TRUE(change.has_value());
  ASSERT_EQ(change->peers.size(), 2u);
  EXPECT_TRUE(b.state.cipher.materials_for_change(master_for("other")).empty());  // in force

  ASSERT_TRUE(c.state.cipher.change_master_key(master_for("secret")).has_value());
  EXPECT_EQ(hand_user_data(c, 3, b), std::nullopt);  // still the wrong password at b
  b.state.cipher.apply_change(std::move(*change));
  EXPECT_EQ(b.record.resends, 1);
  ASSERT_EQ(b.record.user_data.size(), 2u);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(1), PeerStatus::Encrypted);
  EXPECT_EQ(b.state.cipher.decryption.get_peer_status(3), PeerStatus::Encrypted);
  auto from_a = seal_body(a.state, kVoice);
  auto from_c = seal_body(c.state, kVoice);  // under c's new own key
  ASSERT_TRUE(from_a.has_value() && from_c.has_value());
  EXPECT_EQ(open_body(b.state, 1, *from_a), kVoice);
  EXPECT_EQ(open_body(b.state, 3, *from_c), kVoice);
  EXPECT_EQ(hand_user_data(b, 2, a), kUserData);  // b's own new key
}

TEST(Cipher, RoomEventsForgetPeersThroughTheHook) {
  Recorded record;
  auto shared = std::make_shared<Shared>(State(
      *CipherImpl<RecordingCallbacks>::create(RecordingCallbacks{&record}, master_for("secret"))));
  CryptoRpcFilter<RecordingCallbacks> hook(shared);
  Peer b("secret"), c("secret");
  enum class Call { PeerLeft2, PeerLeft3, PeerLeftOther, RoomLeft };
  struct Case {
    Call call;
    bool forgets_2;
    bool forgets_3;
  };
  const Case cases[] = {
      {Call::PeerLeft2, true, false},
      {Call::PeerLeft3, false, true},
      {Call::PeerLeftOther, false, false},
      {Call::RoomLeft, true, true},
  };
  auto know = [&](Peer& from, std::uint32_t id) {
    auto sealed = from.state.outgoing_user_data(kUserData);
    ASSERT_TRUE(sealed.has_value());
    auto opened = hook.incoming_user_data(ruvo_common::api::PeerId(id),
                                          ruvo_common::Bytes::copy_from(*sealed));
    ASSERT_TRUE(opened.has_value());
  };
  auto status = [&](std::uint32_t id) {
    return (*shared->lock())->cipher.decryption.get_peer_status(id);
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(static_cast<int>(c_.call));
    know(b, 2);
    know(c, 3);
    ASSERT_EQ(status(2), PeerStatus::Encrypted);
    switch (c_.call) {
      case Call::PeerLeft2:
        hook.peer_left(ruvo_common::api::PeerId(2));
        break;
      case Call::PeerLeft3:
        hook.peer_left(ruvo_common::api::PeerId(3));
        break;
      case Call::PeerLeftOther:
        hook.peer_left(ruvo_common::api::PeerId(9));
        break;
      case Call::RoomLeft:
        hook.room_left();
        break;
    }
    EXPECT_EQ(status(2) == PeerStatus::Unknown, c_.forgets_2);
    EXPECT_EQ(status(3) == PeerStatus::Unknown, c_.forgets_3);
  }
}

// After the own key's millionth payload one re-send is asked for; the user data that answers
// it is the first payload under a new key (new salt, counter 1), and the peers follow.
TEST(Cipher, RotationAfterThePacketLimit) {
  Peer a("secret"), b("secret");
  ASSERT_TRUE(hand_user_data(a, 1, b).has_value());
  const Bytes old_salt(a.state.cipher.encryption.own_key()->salt().begin(),
                       a.state.cipher.encryption.own_key()->salt().end());
  std::uint64_t sent = 1;  // the user data
  Bytes last;
  while (a.record.resends == 0) {
    auto d = seal_body(a.state, kVoice);
    ASSERT_TRUE(d.has_value());
    last = std::move(*d);
    ++sent;
    ASSERT_LE(sent, kRotationPackets);
  }
  EXPECT_EQ(sent, kRotationPackets);
  EXPECT_TRUE(a.state.cipher.rotation_pending);
  // Still the old key until the user data goes out; no second request.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(seal_body(a.state, kVoice).has_value());
  ASSERT_TRUE(a.state.outgoing_message(bytes({0xC0})).has_value());
  EXPECT_EQ(a.record.resends, 1);
  EXPECT_EQ(open_body(b.state, 1, last), kVoice);

  auto rotated = a.state.outgoing_user_data(kUserData);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_FALSE(a.state.cipher.rotation_pending);
  const OwnKey* own = a.state.cipher.encryption.own_key();
  EXPECT_NE(to_hex(own->salt()), to_hex(old_salt));
  EXPECT_EQ(to_hex(std::span(*rotated).subspan(11, 32)), to_hex(own->salt()));
  EXPECT_EQ((*rotated)[43], 0x01);
  EXPECT_EQ(own->total_packets(), 1u);
  EXPECT_EQ(a.record.resends, 1);

  EXPECT_EQ(b.state.incoming_user_data(1, *rotated), kUserData);
  auto after = seal_body(a.state, kVoice);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[11], 0x01);  // datagram counter 1 under the new key
  EXPECT_EQ(open_body(b.state, 1, *after), kVoice);
}

// The growth the hook states is what the room checks relayed calls against: sealed user data
// and messages at their largest (a counter past 65535, a sealed part past 65535 bytes) grow by
// exactly that much, and without a password by nothing.
TEST(CryptoRpcFilter, StatesWhatItsEnvelopeAddsAtMost) {
  const Bytes plain(70000, 0x42);
  for (const char* password : {static_cast<const char*>(nullptr), "secret"}) {
    SCOPED_TRACE(password ? password : "(none)");
    Recorded record;
    auto shared = std::make_shared<Shared>(State(
        *CipherImpl<RecordingCallbacks>::create(RecordingCallbacks{&record}, key_of(password))));
    CryptoRpcFilter<RecordingCallbacks> hook(shared);
    if (OwnKey* own = (*shared->lock())->cipher.encryption.own_key()) {
      encryption::TestPeer::set_counter(*own, PayloadKind::UserData, 70000);
      encryption::TestPeer::set_counter(*own, PayloadKind::Message, 70000);
    }
    auto user_data = hook.outgoing_user_data(ruvo_common::Bytes::copy_from(plain));
    auto message = hook.outgoing_message(ruvo_common::Bytes::copy_from(plain));
    ASSERT_TRUE(user_data.has_value());
    ASSERT_TRUE(message.has_value());
    const ruvo_common::room::FilterOverhead grown{user_data->size() - plain.size(),
                                                  message->size() - plain.size()};
    const auto stated = password ? hook.rpc_overhead() : ruvo_common::room::FilterOverhead{};
    EXPECT_EQ(grown.user_data, stated.user_data);
    EXPECT_EQ(grown.message, stated.message);
  }
}

TEST(CryptoRpcFilter, LocksAndDropsOnAPoisonedState) {
  using ruvo_common::api::PeerId;
  auto in = [](const Bytes& b) { return ruvo_common::Bytes::copy_from(b); };
  auto out = [](std::optional<ruvo_common::Bytes> b) -> std::optional<Bytes> {
    if (!b) return std::nullopt;
    return b->to_vector();
  };
  Recorded record;
  auto shared = std::make_shared<Shared>(State(
      *CipherImpl<RecordingCallbacks>::create(RecordingCallbacks{&record}, master_for("secret"))));
  CryptoRpcFilter<RecordingCallbacks> filter(shared);
  auto user_data = filter.outgoing_user_data(in(kUserData));
  ASSERT_TRUE(user_data.has_value());
  EXPECT_EQ(user_data->size(), kUserData.size() + 62);  // salt 32, counter 1, bin header 2
  EXPECT_EQ(out(filter.incoming_user_data(PeerId(4), in(kUserData))), std::nullopt);  // refused
  EXPECT_EQ(out(filter.incoming_message(PeerId(0), in(kUserData))), kUserData);
  ASSERT_TRUE(filter.outgoing_message(in(kUserData)).has_value());

  // A voice datagram body sealed by the hook opens at a peer that knows the key, whether the
  // hook reads the header itself or is handed it in place (3 bytes: kind, sender, positions).
  Peer b("secret");
  ASSERT_TRUE(b.state.incoming_user_data(1, user_data->to_vector()).has_value());
  const std::span<const std::uint8_t> body = kVoice;
  const Bytes& plain = kVoice;
  auto opened = [&](const Bytes& sealed) -> std::optional<Bytes> {
    auto o = b.state.open_datagram(1, ruvo_common::Bytes::copy_from(sealed));
    if (!o) return std::nullopt;
    return o->to_vector();
  };
  Bytes sealed(body.size() + filter.datagram_overhead());
  auto n = filter.seal_datagram(0, body, sealed);
  ASSERT_TRUE(n.has_value()) << n.error();
  sealed.resize(*n);
  EXPECT_EQ(opened(sealed), plain);
  Bytes behind(body.size() + filter.datagram_overhead());
  std::copy_n(body.begin(), 3, behind.begin());
  n = filter.seal_datagram(3, body.subspan(3), behind);
  ASSERT_TRUE(n.has_value()) << n.error();
  behind.resize(*n);
  EXPECT_EQ(behind.size(), sealed.size());
  EXPECT_EQ(opened(behind), plain);
  // No room for the envelope fails.
  Bytes tight(body.size());
  auto refused = filter.seal_datagram(0, body, tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unexpected end of data");
  std::copy_n(body.begin(), 3, tight.begin());
  refused = filter.seal_datagram(3, body.subspan(3), tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unexpected end of data");

  try {
    auto guard = shared->lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("fault inside a locked section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared->lock().has_value());
  EXPECT_EQ(out(filter.outgoing_user_data(in(kUserData))), std::nullopt);
  EXPECT_EQ(out(filter.incoming_message(PeerId(0), in(kUserData))), std::nullopt);
  EXPECT_EQ(out(filter.outgoing_message(in(kUserData))), std::nullopt);
  EXPECT_EQ(out(filter.incoming_user_data(PeerId(4), in(kUserData))), std::nullopt);
  EXPECT_EQ(filter.seal_datagram(0, body, sealed), std::unexpected("cipher unusable"));
  auto unopened = filter.open_datagram(PeerId(1), in(sealed));
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error(), "cipher unusable");
  filter.peer_left(PeerId(1));  // ignored, no fault
  filter.room_left();
}

}  // namespace
}  // namespace zef::crypto
