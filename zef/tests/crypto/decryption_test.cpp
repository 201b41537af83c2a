/*
 * Tests Decryption: how each peer's status follows from its user data and the receiver's password,
 * how password changes reopen stored user data, and how messages and datagrams are opened or
 * refused. Sender seals with an Encryption, and Receiver opens with two Decryption objects fed the
 * same user data. One copies into a separate area and the other opens datagrams in place, and
 * every datagram result must agree between them. Further tests cover the ordered PeerKeys
 * container, opening in place without leaving plaintext behind, and envelopes built byte by byte
 * to reach msgpack forms the sender never writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ruvo_common/msgpack/writer.hpp>
#include <vector>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/encryption.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using testing::bytes;
using testing::master_for;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// A sending peer: its Encryption under an optional password.
struct Sender {
  // A null password gives an Encryption with no master key, which sends everything plain.
  explicit Sender(const char* password)
      : e(*Encryption::create(password ? std::optional(master_for(password)) : std::nullopt)) {}
  Bytes user_data(const Bytes& plain) { return seal(plain, kUserDataOverhead, 1); }
  Bytes message(const Bytes& plain) { return seal(plain, kMessageOverhead, 2); }
  Bytes datagram(const Bytes& plain) { return seal(plain, kDatagramOverhead, 0); }
  // The output is sized by the overhead of its kind, the most a seal adds, then cut to the count
  // written. On failure the check fails and an empty vector comes back.
  Bytes seal(const Bytes& plain, std::size_t extra, int which) {
    Bytes out(plain.size() + extra);
    auto n = which == 0   ? e.encrypt_datagram(plain, out)
             : which == 1 ? e.encrypt_user_data(plain, out)
                          : e.encrypt_message(plain, out);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
  }
  Encryption e;
};

// A receiver: every operation with an output area as long as its input. Datagrams are also
// opened in place by a twin that sees the same user data, and both must agree.
struct Receiver {
  // Both Decryption objects get the same key, so they judge every peer alike.
  explicit Receiver(const char* password)
      : d(password ? std::optional(master_for(password)) : std::nullopt),
        twin(password ? std::optional(master_for(password)) : std::nullopt) {}
  // The twin must learn the same peer keys, but its result is discarded; only d's result is
  // returned.
  [[nodiscard]] std::expected<Bytes, CryptoError> user_data(std::uint32_t peer, const Bytes& in) {
    Bytes twin_out(in.size());
    (void)twin.decrypt_user_data(peer, in, twin_out);
    return finish(in, d.decrypt_user_data(peer, in, area(in)));
  }
  [[nodiscard]] std::expected<Bytes, CryptoError> message(std::uint32_t peer, const Bytes& in) {
    return finish(in, d.decrypt_message(peer, in, area(in)));
  }
  // Each side keeps its own replay state, so a datagram passed here counts as one receipt at each.
  // A replay sent later is therefore refused by both.
  [[nodiscard]] std::expected<Bytes, CryptoError> datagram(std::uint32_t peer, const Bytes& in) {
    auto copied = finish(in, d.decrypt_datagram(peer, in, area(in)));
    auto in_place = datagram_in_place(twin, peer, in);
    EXPECT_EQ(in_place.has_value(), copied.has_value());
    if (copied && in_place) {
      EXPECT_EQ(*in_place, *copied);
    } else if (!copied && !in_place) {
      EXPECT_EQ(in_place.error().text(), copied.error().text());
    }
    return copied;
  }
  // Takes the item by value because opening in place overwrites it; the caller's bytes stay intact
  // for the copying path. The result is a range, offset plus size, inside that buffer.
  static std::expected<Bytes, CryptoError> datagram_in_place(Decryption& d, std::uint32_t peer,
                                                             Bytes item) {
    auto opened = d.decrypt_datagram_in_place(peer, item);
    if (!opened) return std::unexpected(opened.error());
    EXPECT_LE(opened->offset + opened->size, item.size());
    return Bytes(item.begin() + static_cast<std::ptrdiff_t>(opened->offset),
                 item.begin() + static_cast<std::ptrdiff_t>(opened->offset + opened->size));
  }
  // Refilled with zeros at the input's length on every call; the span is valid only until the next
  // call.
  std::span<std::uint8_t> area(const Bytes& in) {
    out.assign(in.size(), 0);
    return out;
  }
  [[nodiscard]] std::expected<Bytes, CryptoError> finish(
      const Bytes& in, const std::expected<std::size_t, CryptoError>& n) {
    if (!n) return std::unexpected(n.error());
    EXPECT_LE(*n, in.size());  // a received item never grows
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  Decryption d;
  Decryption twin;
  Bytes out;
};

// Folds a result into "ok" or its error text, so one comparison checks both.
std::string error_of(const std::expected<Bytes, CryptoError>& r) {
  return r ? std::string("ok") : r.error().text();
}

const Bytes kUserDataPlain = bytes({0x81, 0xA1, 0x6E, 0x05});
const Bytes kMessage = bytes({0xA2, 0x68, 0x69});
// The first 3 bytes are the header, which stays readable; only the content behind it is sealed.
const Bytes kVoicePlain = bytes({0x01, 0x07, 0x90, 0x81, 0x01, 0xC4, 0x02, 0xAB, 0xCD});

TEST(PeerStatus, Matrix) {
  struct Case {
    const char* own;   // receiver's password
    const char* peer;  // sender's password; nullptr sends plain user data
    PeerStatus status;
    const char* result;  // "ok" or the error text
  };
  // An empty password still counts as a password, so "" on both sides gives Encrypted, unlike no
  // password at all.
  const Case cases[] = {
      {nullptr, nullptr, PeerStatus::Unencrypted, "ok"},
      {nullptr, "secret", PeerStatus::PasswordMismatch,
       "received encrypted data in an unencrypted room"},
      {"secret", nullptr, PeerStatus::PasswordMismatch,
       "received unecrypted data in an encrypted room"},
      {"secret", "secret", PeerStatus::Encrypted, "ok"},
      {"secret", "other", PeerStatus::PasswordMismatch, "data authentication failed"},
      {"", "", PeerStatus::Encrypted, "ok"},
      {"", nullptr, PeerStatus::PasswordMismatch, "received unecrypted data in an encrypted room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own ? c.own : "(none)") + " <- " + (c.peer ? c.peer : "(plain)"));
    Receiver r(c.own);
    Sender s(c.peer);
    // Before any user data a peer is Unknown; only peer 4 is judged, so 5 must stay Unknown.
    EXPECT_EQ(r.d.get_peer_status(4), PeerStatus::Unknown);
    auto got = r.user_data(4, s.user_data(kUserDataPlain));
    EXPECT_EQ(error_of(got), c.result);
    if (got) {
      EXPECT_EQ(*got, kUserDataPlain);
    }
    EXPECT_EQ(r.d.get_peer_status(4), c.status);
    EXPECT_EQ(r.d.get_peer_status(5), PeerStatus::Unknown);
  }
}

// Setting the password the peer uses opens its stored user data: one update, status 2.
TEST(PeerStatus, MatchingPasswordOpensStoredUserDataOnce) {
  // Runs both from no password and from a different one; either way the peer's user data is
  // refused first.
  for (const char* own : {static_cast<const char*>(nullptr), "secret"}) {
    SCOPED_TRACE(own ? own : "(none)");
    Receiver r(own);
    Sender s("other");
    const Bytes marked = s.user_data(kUserDataPlain);
    EXPECT_FALSE(r.user_data(4, marked).has_value());
    (void)r.user_data(6, Sender(nullptr).user_data(kUserDataPlain));  // a plain peer beside it
    testing::Recorded record;
    testing::RecordingCallbacks callbacks{&record};
    // The receiver now holds the sender's password, so peer 4's stored user data opens and is
    // reported once through set_user_data. Peer 6 sent plain data, which no longer fits an
    // encrypted room.
    r.d.change_master_key(master_for("other"), callbacks);
    ASSERT_EQ(record.user_data.size(), 1u);
    EXPECT_EQ(record.user_data[0].first, 4u);
    EXPECT_EQ(record.user_data[0].second, kUserDataPlain);
    EXPECT_EQ(r.d.get_peer_status(4), PeerStatus::Encrypted);
    EXPECT_EQ(r.d.get_peer_status(6), PeerStatus::PasswordMismatch);  // plain, we encrypt

    // The same key again changes nothing and reports nothing.
    r.d.change_master_key(master_for("other"), callbacks);
    EXPECT_EQ(record.user_data.size(), 1u);
    // The stored counter was not recorded: the same user data is accepted once more.
    EXPECT_EQ(error_of(r.user_data(4, marked)), "ok");
    // The second copy repeats the counter, and a refused user data also leaves the peer in
    // PasswordMismatch.
    EXPECT_EQ(error_of(r.user_data(4, marked)),
              "data has been replayed, or is outside of the replay window");
    EXPECT_EQ(r.d.get_peer_status(4), PeerStatus::PasswordMismatch);

    // Another password makes the encrypted peer invalid again; removing it too.
    EXPECT_EQ(error_of(r.user_data(4, s.user_data(kUserDataPlain))), "ok");
    // Dropping the password turns it around: the encrypted peer no longer fits, and the plain one
    // is Unencrypted again without any report.
    r.d.change_master_key(std::nullopt, callbacks);
    EXPECT_EQ(r.d.get_peer_status(4), PeerStatus::PasswordMismatch);
    EXPECT_EQ(r.d.get_peer_status(6), PeerStatus::Unencrypted);
    EXPECT_EQ(record.user_data.size(), 1u);
  }
}

TEST(Decryption, WithoutPassword) {
  Receiver r(nullptr);
  Sender plain(nullptr);
  Sender marked("secret");
  ASSERT_TRUE(r.user_data(1, plain.user_data(kUserDataPlain)).has_value());
  EXPECT_EQ(*r.datagram(1, kVoicePlain), kVoicePlain);
  EXPECT_EQ(*r.message(1, kMessage), kMessage);

  // Encrypted user data at a receiver without a password marks peer 2 as a mismatch. From then on
  // both its sealed items and its plain messages are refused, but plain datagrams still pass.
  EXPECT_FALSE(r.user_data(2, marked.user_data(kUserDataPlain)).has_value());
  EXPECT_EQ(error_of(r.datagram(2, marked.datagram(kVoicePlain))),
            "missing peer key to decrypt data");
  EXPECT_EQ(error_of(r.message(2, marked.message(kMessage))), "missing peer key to decrypt data");
  EXPECT_EQ(error_of(r.message(2, kMessage)), "missing peer key to decrypt data");
  EXPECT_EQ(*r.datagram(2, kVoicePlain),
            kVoicePlain);  // plain datagrams are not judged by the peer
}

TEST(Decryption, WithPassword) {
  Receiver r("secret");
  Sender plain(nullptr);
  Sender s("secret");
  EXPECT_FALSE(r.user_data(1, plain.user_data(kUserDataPlain)).has_value());
  EXPECT_EQ(error_of(r.datagram(1, kVoicePlain)), "received unecrypted data in an encrypted room");
  EXPECT_EQ(*r.message(1, kMessage), kMessage);  // plain messages of a plain peer still pass
  EXPECT_EQ(error_of(r.message(3, kMessage)), "missing peer key to decrypt data");  // no entry

  // Before the peer's user data its datagrams have no key.
  const Bytes early = s.datagram(kVoicePlain);
  // A peer key comes only from user data, so a datagram sealed before it has no key yet. The same
  // datagram opens once the user data arrives and is refused the second time as a replay.
  EXPECT_EQ(error_of(r.datagram(2, early)), "missing peer key to decrypt data");
  ASSERT_EQ(error_of(r.user_data(2, s.user_data(kUserDataPlain))), "ok");
  EXPECT_EQ(*r.datagram(2, early), kVoicePlain);
  EXPECT_EQ(error_of(r.datagram(2, early)),
            "data has been replayed, or is outside of the replay window");
  EXPECT_EQ(*r.message(2, s.message(kMessage)), kMessage);
  // Peer 2 is now encrypted, so a plain message from it is refused.
  EXPECT_EQ(error_of(r.message(2, kMessage)), "missing peer key to decrypt data");

  // Media-only and socket datagrams are never encrypted.
  const Bytes media = bytes({0x00, 0x02, 0x90});
  const Bytes socket = bytes({0x02, 0x01, 0x02, 0x03, 0x55});
  EXPECT_EQ(*r.datagram(2, media), media);
  EXPECT_EQ(*r.datagram(2, socket), socket);
  // An empty datagram, an unknown first byte and a voice header cut short all fail before any key
  // is looked at.
  EXPECT_EQ(error_of(r.datagram(2, {})), "invalid format");
  EXPECT_EQ(error_of(r.datagram(2, bytes({0x90, 0x00}))), "invalid format");
  EXPECT_EQ(error_of(r.datagram(2, bytes({0x01, 0x05}))), "invalid format");
}

// Opened in place, a datagram whose tag fails, or a replay, leaves no plaintext where the
// ciphertext was: the buffer is the received datagram, and it lives on with its holder.
TEST(Decryption, InPlaceFailuresLeaveNoPlaintext) {
  Receiver r("secret");
  Sender s("secret");
  ASSERT_TRUE(r.user_data(2, s.user_data(kUserDataPlain)).has_value());
  const Bytes sealed = s.datagram(kVoicePlain);
  // The content (behind the 3-byte header) is sealed: it is not in the sealed bytes.
  const Bytes content(kVoicePlain.begin() + 3, kVoicePlain.end());
  const auto holds_content = [&](const Bytes& b) {
    return std::search(b.begin(), b.end(), content.begin(), content.end()) != b.end();
  };
  ASSERT_FALSE(holds_content(sealed));

  Bytes tampered = sealed;
  // Flips one bit of the last byte, so the tag check fails.
  tampered.back() ^= 1;
  auto failed = r.twin.decrypt_datagram_in_place(2, tampered);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "data authentication failed");
  EXPECT_FALSE(holds_content(tampered));

  Bytes first = sealed;
  // The first opening records the counter, so the identical copy after it is a replay.
  auto opened = r.twin.decrypt_datagram_in_place(2, first);
  ASSERT_TRUE(opened) << opened.error().text();
  Bytes replayed = sealed;
  auto again = r.twin.decrypt_datagram_in_place(2, replayed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "data has been replayed, or is outside of the replay window");
  EXPECT_FALSE(holds_content(replayed));
}

// Entries stay with their ids whatever the order they came and went in.
TEST(PeerKeys, EntriesStayWithTheirIds) {
  PeerKeys keys;
  // Ids out of order and at both ends of the range, to check ordering and extremes.
  const std::uint32_t ids[] = {70000, 3, 4294967295u, 0, 12, 5};
  for (std::uint32_t id : ids) {
    // Marks each entry with its id, as the material's salt size.
    keys.find_or_add(id) = peer_key::Invalid{KeyingMaterial({}, 0, id)};
  }
  keys.erase(12);
  keys.erase(99);  // none: nothing changes
  EXPECT_EQ(keys.find(12), nullptr);
  std::vector<std::uint32_t> seen;
  keys.for_each([&](std::uint32_t id, PeerKey& entry) {
    seen.push_back(id);
    // The third argument comes back through payload_offset(), so each entry still carries the
    // value stored under its id.
    EXPECT_EQ(std::get<peer_key::Invalid>(entry).material.payload_offset(), id);
  });
  // for_each visits in ascending id order, and the erased 12 is gone.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 3, 5, 70000, 4294967295u}));
  ASSERT_NE(keys.find(5), nullptr);
  EXPECT_TRUE(std::holds_alternative<peer_key::Invalid>(keys.find_or_add(5)));      // kept
  // find_or_add keeps an existing entry, and a new one starts as Unencrypted.
  EXPECT_TRUE(std::holds_alternative<peer_key::Unencrypted>(keys.find_or_add(6)));  // made
  keys.clear();
  EXPECT_EQ(keys.find(0), nullptr);
}

TEST(Decryption, MessagesOfTheServerPassUnchanged) {
  Receiver r("secret");
  Sender s("secret");
  const Bytes marked = s.message(kMessage);
  // Messages from peer id 0 come back as they arrived, even an envelope, which stays sealed.
  EXPECT_EQ(*r.message(0, kMessage), kMessage);
  EXPECT_EQ(*r.message(0, marked), marked);
}

TEST(Decryption, ADifferentMagicCountsAsPlain) {
  // {6: [0x5645534C, 1, bin]}: not ours.
  const Bytes other = bytes({0x01, 0x05, 0x90, 0x81, 0x06, 0x93, 0xCE, 0x56, 0x45, 0x53,
                             0x4C, 0x01, 0xC4, 0x10, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0});
  // A datagram whose envelope marker differs counts as plain: refused in an encrypted room, passed
  // unchanged without a password.
  Receiver with("secret");
  EXPECT_EQ(error_of(with.datagram(5, other)), "received unecrypted data in an encrypted room");
  Receiver without(nullptr);
  EXPECT_EQ(*without.datagram(5, other), other);
}

TEST(Decryption, NewSaltMeansAFreshKey) {
  Receiver r("secret");
  Sender s("secret");
  ASSERT_EQ(error_of(r.user_data(2, s.user_data(kUserDataPlain))), "ok");
  ASSERT_EQ(error_of(r.datagram(2, s.datagram(kVoicePlain))), "ok");
  // A second change to the same password still draws a new salt. The receiver's old peer key then
  // fails on the new counter-1 datagram until the sender's new user data brings the matching key.
  ASSERT_TRUE(s.e.change_master_key(master_for("secret")).has_value());
  const Bytes first_again = s.datagram(kVoicePlain);  // counter 1 under the new salt
  EXPECT_EQ(error_of(r.datagram(2, first_again)), "data authentication failed");
  ASSERT_EQ(error_of(r.user_data(2, s.user_data(kUserDataPlain))), "ok");
  EXPECT_EQ(*r.datagram(2, first_again), kVoicePlain);
}

TEST(Decryption, MalformedUserDataKeepsTheEntry) {
  Receiver r("secret");
  Sender s("secret");
  ASSERT_EQ(error_of(r.user_data(2, s.user_data(kUserDataPlain))), "ok");
  // The leading envelope bytes, as the sender writes them.
  const Bytes marker = bytes({0x56, 0x45, 0x53, 0x4B, 0x01, 0x5A, 0x61, 0x6C});
  auto with = [&](std::initializer_list<int> tail) {
    Bytes b = marker;
    for (int x : tail) b.push_back(static_cast<std::uint8_t>(x));
    return b;
  };
  struct Case {
    Bytes data;
    const char* error;
  };
  const Case cases[] = {
      {marker, "invalid format"},
      {with({0x92, 0xC4, 0x00}), "invalid format"},  // two entries
      {with({0xDC, 0x00}), "invalid format"},        // array 16 cut off
      {with({0x93}), "invalid format"},              // no salt header
      {with({0x93, 0xA1, 0x61}), "invalid format"},  // salt as a string
      {with({0x93, 0xC5, 0x01}), "invalid format"},  // bin 16 header cut off
      {with({0x93, 0xC4, 0x20, 1, 2, 3}), "unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_hex(c.data));
    EXPECT_EQ(error_of(r.user_data(2, c.data)), c.error);
    // Each malformed item is refused but leaves the peer's entry and its Encrypted status as they
    // were.
    EXPECT_EQ(r.d.get_peer_status(2), PeerStatus::Encrypted);
  }
  // A salt in another form than bin 8 of 32 is still a salt.
  Bytes salt_in_bin16 = with({0xDC, 0x00, 0x03, 0xC5, 0x00, 0x03, 7, 8, 9});
  // ... but no envelope follows it: an opening error, which invalidates the peer.
  EXPECT_EQ(error_of(r.user_data(2, salt_in_bin16)), "invalid format");
  EXPECT_EQ(r.d.get_peer_status(2), PeerStatus::PasswordMismatch);
}

TEST(Decryption, PeerLeftAndRoomLeftForget) {
  Receiver r("secret");
  Sender s("secret");
  ASSERT_EQ(error_of(r.user_data(2, s.user_data(kUserDataPlain))), "ok");
  ASSERT_EQ(error_of(r.user_data(3, s.user_data(kUserDataPlain))), "ok");
  r.d.peer_left(2);
  EXPECT_EQ(r.d.get_peer_status(2), PeerStatus::Unknown);
  EXPECT_EQ(r.d.get_peer_status(3), PeerStatus::Encrypted);
  r.d.room_left();
  EXPECT_EQ(r.d.get_peer_status(3), PeerStatus::Unknown);
}

// Envelopes sealed by hand, to reach counter and bin forms our own sender never writes.
class EnvelopeForms : public ::testing::Test {
 protected:
  // Builds the marker bytes, a msgpack array of 2, the given counter bytes, a bin header, the
  // ciphertext and a 16-byte tag. The bin length covers ciphertext plus tag, and everything up to
  // the bin header is authenticated. E.g. plain of 3 with counter 0x05 in bin 8 gives 12
  // authenticated bytes and 31 in all. The nonce always uses `counter`, so bytes encoding another
  // value will not authenticate.
  Bytes seal(const Bytes& counter_bytes, const Bytes& plain, int bin_marker = 0xC4,
             std::uint32_t counter = 5) {
    Bytes item = bytes({0x56, 0x45, 0x53, 0x4B, 0x01, 0x5A, 0x61, 0x6C, 0x92});
    item.insert(item.end(), counter_bytes.begin(), counter_bytes.end());
    const std::size_t len = plain.size() + 16;
    item.push_back(static_cast<std::uint8_t>(bin_marker));
    // Bin 16 stores its length in two bytes, high byte first.
    if (bin_marker == 0xC5) item.push_back(static_cast<std::uint8_t>(len >> 8));
    item.push_back(static_cast<std::uint8_t>(len));
    const std::size_t aad = item.size();
    item.insert(item.end(), plain.begin(), plain.end());
    item.resize(item.size() + 16);
    AesGcmKey key = MasterKey::derive_peer_key(master_for("secret"), testing::counting_salt());
    key.seal(make_nonce(counter, PayloadKind::Message), std::span(item).first(aad), plain,
             item.data() + aad, std::span<std::uint8_t, 16>(item.data() + aad + plain.size(), 16));
    return item;
  }
  std::string open(const Bytes& item) {
    DecryptionKey key(MasterKey::derive_peer_key(master_for("secret"), testing::counting_salt()));
    Bytes out(item.size());
    // 9 matches the nine leading bytes seal writes before the counter.
    auto n = key.decrypt(item, 9, out, PayloadKind::Message, true);
    return n ? "ok" : n.error().text();
  }
};

TEST_F(EnvelopeForms, CounterAndBinForms) {
  const Bytes plain = bytes({1, 2, 3});
  EXPECT_EQ(open(seal(bytes({0x05}), plain)), "ok");
  // The counter is accepted in any msgpack integer form that holds a non-negative value fitting 32
  // bits. A negative value, a value past 32 bits or a string is refused.
  EXPECT_EQ(open(seal(bytes({0xCF, 0, 0, 0, 0, 0, 0, 0, 5}), plain)), "ok");  // wider form
  EXPECT_EQ(open(seal(bytes({0xD0, 0x05}), plain)), "ok");        // a signed form, positive value
  EXPECT_EQ(open(seal(bytes({0xFB}), plain)), "invalid format");  // -5
  EXPECT_EQ(open(seal(bytes({0xCF, 0, 0, 0, 1, 0, 0, 0, 5}), plain)), "invalid format");
  EXPECT_EQ(open(seal(bytes({0xA1, 0x35}), plain)), "invalid format");
  EXPECT_EQ(open(seal(bytes({0x05}), plain, 0xC5)), "ok");
  // An empty plaintext leaves a bin of exactly 16 bytes, just the tag.
  EXPECT_EQ(open(seal(bytes({0x05}), {}, 0xC4)), "ok");  // empty plaintext

  // A byte past the bin, or a bin one byte shorter than its header says, breaks the layout.
  Bytes trailing = seal(bytes({0x05}), plain);
  trailing.push_back(0);
  EXPECT_EQ(open(trailing), "invalid format");
  Bytes short_bin = seal(bytes({0x05}), plain);
  short_bin.pop_back();
  EXPECT_EQ(open(short_bin), "invalid format");
  // A bin of 15 bytes holds no tag.
  Bytes fifteen = bytes({0x56, 0x45, 0x53, 0x4B, 0x01, 0x5A, 0x61, 0x6C, 0x92, 0x05, 0xC4, 15});
  fifteen.resize(fifteen.size() + 15);
  EXPECT_EQ(open(fifteen), "invalid format");
  Bytes no_bin = bytes({0x56, 0x45, 0x53, 0x4B, 0x01, 0x5A, 0x61, 0x6C, 0x92, 0x05});
  EXPECT_EQ(open(no_bin), "invalid format");
}

}  // namespace
}  // namespace zef::crypto
