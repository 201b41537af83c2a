#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/encryption.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using encryption::TestPeer;
using testing::bytes;
using testing::master_for;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// One of the three encrypt operations, with an output area of the bound its callers allocate.
enum class Op { Datagram, UserData, Message };
[[nodiscard]] std::expected<Bytes, CryptoError> run(Encryption& e, Op op, const Bytes& in) {
  const std::size_t extra = op == Op::Datagram   ? kDatagramOverhead
                            : op == Op::UserData ? kUserDataOverhead
                                                 : kMessageOverhead;
  Bytes out(in.size() + extra);
  auto n = op == Op::Datagram   ? e.encrypt_datagram(in, out)
           : op == Op::UserData ? e.encrypt_user_data(in, out)
                                : e.encrypt_message(in, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

Encryption with_password() { return *Encryption::create(master_for("secret")); }

TEST(Encryption, WithoutPasswordEverythingPassesThrough) {
  Encryption e = *Encryption::create(std::nullopt);
  EXPECT_EQ(e.own_key(), nullptr);
  const Bytes inputs[] = {{},
                          bytes({0x01, 0x05, 0x90, 1, 2, 3}),
                          bytes({0xFF, 0x00}),
                          bytes({0x56, 0x45, 0x53, 0x4B, 0x01, 0x5A, 0x61, 0x6C})};
  for (const Bytes& in : inputs) {
    for (Op op : {Op::Datagram, Op::UserData, Op::Message}) {
      auto out = run(e, op, in);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, in);
    }
  }
}

TEST(Encryption, DatagramKindsZeroAndTwoStayPlainAndUseNoCounter) {
  Encryption e = with_password();
  const Bytes media = bytes({0x00, 0x05, 0x91, 0x94, 0x01, 0x02, 0x03, 0x04});
  const Bytes socket = bytes({0x02, 0x01, 0x02, 0x03, 0xAA, 0xBB});
  EXPECT_EQ(*run(e, Op::Datagram, media), media);
  EXPECT_EQ(*run(e, Op::Datagram, socket), socket);
  EXPECT_EQ(e.own_key()->counter(PayloadKind::Datagram), 0u);
  EXPECT_EQ(e.own_key()->total_packets(), 0u);
}

TEST(Encryption, MalformedDatagramsAreInvalidFormat) {
  Encryption e = with_password();
  const Bytes cases[] = {
      {},                                                                // empty
      bytes({0x80, 0x00}),                                               // kind byte of 128
      bytes({0xFF}),                                                     // kind byte of 255
      bytes({0x01}),                                                     // header missing
      bytes({0x01, 0x05, 0x92, 0x90}),                                   // positions cut off
      bytes({0x01, 0xC1, 0x90}),                                         // 0xC1 in the header
      bytes({0x01, 0x05, 0xC4, 0x05, 0x01}),                             // bin running past the end
      bytes({0x03, 0x05, 0x91, 0x95, 1, 2, 3, 4, 5}),                    // position of 5 integers
      bytes({0x03, 0xFF, 0x90}),                                         // negative id
      bytes({0x03, 0x05, 0x91, 0x91, 0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0}),  // beyond int64
      bytes({0x03, 0x05, 0x91, 0x91, 0xA1, 0x61}),                       // a string, not an integer
  };
  for (const Bytes& in : cases) {
    SCOPED_TRACE(to_hex(in));
    auto out = run(e, Op::Datagram, in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "invalid format");
  }
  EXPECT_EQ(e.own_key()->total_packets(), 0u);
}

// Kind 0 crosses unsealed, so with a password it goes out only as exactly its media header:
// bytes behind the header, or bytes that are no header, would be read by the server alone
// (every receiver drops such a datagram). Through both entries: the whole datagram, and the
// content behind a header the caller has read and written.
TEST(Encryption, KindZeroGoesOutOnlyAsExactlyItsHeader) {
  struct Case {
    Bytes datagram;
    std::size_t header;  // the header's length as a caller reads it; 0 when none reads
    bool sent;           // with a password
  };
  const Case cases[] = {
      {bytes({0x00, 0x05, 0x91, 0x91, 0x01}), 5, true},
      {bytes({0x00, 0xCE, 0x00, 0x00, 0x00, 0x05, 0x90}), 7, true},  // any integer form
      {bytes({0x00, 0x05, 0x90, 0x73}), 3, false},                   // a byte behind the header
      {bytes({0x00, 0x05, 0x91, 0x91, 0x40}), 0, false},             // channel 64: no header
      {bytes({0x00, 0xC1, 0x73}), 0, false},
      {bytes({0x00}), 0, false},
  };
  for (const bool password : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(to_hex(c.datagram) + (password ? " with a password" : " without"));
      Encryption e = password ? with_password() : *Encryption::create(std::nullopt);
      const bool sent = !password || c.sent;
      auto whole = run(e, Op::Datagram, c.datagram);
      ASSERT_EQ(whole.has_value(), sent);
      if (sent) {
        EXPECT_EQ(*whole, c.datagram);
      } else {
        EXPECT_EQ(whole.error().text(), "invalid format");
      }
      if (c.header == 0) continue;
      Bytes out(c.datagram.size() + kDatagramOverhead);
      std::copy_n(c.datagram.begin(), c.header, out.begin());
      auto behind =
          e.encrypt_datagram_content(c.header, std::span(c.datagram).subspan(c.header), out);
      ASSERT_EQ(behind.has_value(), sent);
      if (sent) {
        out.resize(*behind);
        EXPECT_EQ(out, c.datagram);
      } else {
        EXPECT_EQ(behind.error().text(), "invalid format");
      }
      if (password) {
        EXPECT_EQ(e.own_key()->total_packets(), 0u);
      }
    }
  }
}

TEST(Encryption, UnknownKindsKeepTheirHeader) {
  Encryption e = with_password();
  // kind 3, id 0x1234, two positions of 4 and 2 signed integers, then 3 content bytes
  const Bytes in = bytes({0x03, 0xCD, 0x12, 0x34, 0x92, 0x94, 0x01, 0xFF, 0xD0, 0x80, 0x00, 0x92,
                          0x05, 0x06, 0xAA, 0xBB, 0xCC});
  auto out = run(e, Op::Datagram, in);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  const std::size_t header = 14;
  EXPECT_EQ(to_hex(std::span(*out).first(header)), to_hex(std::span(in).first(header)));
  EXPECT_EQ(to_hex(std::span(*out).subspan(header, 10)), "810693ce5645534b01c4");
  EXPECT_EQ(out->size(), in.size() + 10 + 16 + 1);
}

TEST(Encryption, SizesOfTheFirstPayloads) {
  Encryption e = with_password();
  Bytes datagram = bytes({0x01, 0x05, 0x90});
  datagram.resize(23, 0x42);
  auto d = run(e, Op::Datagram, datagram);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 50u);
  EXPECT_EQ(to_hex(std::span(*d).first(14)), "010590810693ce5645534b01c424");
  EXPECT_EQ(run(e, Op::UserData, Bytes(10, 7))->size(), 72u);
  EXPECT_EQ(run(e, Op::Message, Bytes(10, 7))->size(), 38u);
  // Counters are per kind: each first payload had counter 1.
  for (PayloadKind k : {PayloadKind::Datagram, PayloadKind::UserData, PayloadKind::Message}) {
    EXPECT_EQ(e.own_key()->counter(k), 1u);
  }
  EXPECT_EQ(e.own_key()->total_packets(), 3u);
  EXPECT_EQ(e.own_key()->total_bytes(), 20u + 10 + 10 + 3 * 16);
}

TEST(Encryption, CounterTakesItsSmallestForm) {
  struct Case {
    std::uint32_t previous;
    const char* written;  // the counter bytes behind the message's array header
  };
  const Case cases[] = {{126, "7f"},     {127, "cc80"},         {254, "ccff"},
                        {255, "cd0100"}, {65535, "ce00010000"}, {0xFFFFFFFD, "cefffffffe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    Encryption e = with_password();
    TestPeer::set_counter(*e.own_key(), PayloadKind::Message, c.previous);
    auto out = run(e, Op::Message, bytes({1, 2, 3}));
    ASSERT_TRUE(out.has_value());
    const std::string written = c.written;
    EXPECT_EQ(to_hex(std::span(*out).subspan(9, written.size() / 2)), written);
    EXPECT_EQ(out->size(), 9 + written.size() / 2 + 2 + 3 + 16);
  }
}

// Counters never wrap: a nonce would repeat. The last counter a key uses is 2^32 - 2 (which
// receivers still accept); after it the key refuses for that kind only.
TEST(Encryption, ExhaustedCounterRefusesInsteadOfReusingANonce) {
  Encryption e = with_password();
  TestPeer::set_counter(*e.own_key(), PayloadKind::Datagram, 0xFFFFFFFD);
  Bytes datagram = bytes({0x01, 0x05, 0x90, 0x11});
  auto last = run(e, Op::Datagram, datagram);
  ASSERT_TRUE(last.has_value());
  auto refused = run(e, Op::Datagram, datagram);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CryptoErrorKind::KeyExhausted);
  EXPECT_EQ(e.own_key()->counter(PayloadKind::Datagram), 0xFFFFFFFEu);
  EXPECT_EQ(e.own_key()->total_packets(), 1u);
  EXPECT_TRUE(run(e, Op::Message, datagram).has_value());

  // The receiver opens the last one; a new key starts again at 1.
  DecryptionKey key(MasterKey::derive_peer_key(master_for("secret"), e.own_key()->salt()));
  Bytes out(last->size());
  EXPECT_TRUE(key.decrypt(*last, 11, out, PayloadKind::Datagram, true).has_value());
  ASSERT_TRUE(e.change_master_key(master_for("secret")).has_value());
  EXPECT_TRUE(run(e, Op::Datagram, datagram).has_value());
  EXPECT_EQ(e.own_key()->counter(PayloadKind::Datagram), 1u);
}

TEST(Encryption, TooSmallOutputIsUnexpectedEndOfData) {
  Encryption e = with_password();
  Bytes out(20);
  auto n = e.encrypt_message(Bytes(10, 1), out);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "unexpected end of data");
  EXPECT_EQ(e.own_key()->counter(PayloadKind::Message), 0u);
}

TEST(Encryption, PasswordChangeMakesANewSaltAndRestartsCounters) {
  Encryption e = with_password();
  auto first = run(e, Op::UserData, Bytes(4, 9));
  (void)run(e, Op::UserData, Bytes(4, 9));
  const Bytes old_salt(e.own_key()->salt().begin(), e.own_key()->salt().end());
  ASSERT_TRUE(e.change_master_key(master_for("secret")).has_value());
  auto after = run(e, Op::UserData, Bytes(4, 9));
  ASSERT_TRUE(after.has_value());
  const Bytes new_salt(after->begin() + 11, after->begin() + 43);
  EXPECT_NE(new_salt, old_salt);
  EXPECT_EQ(to_hex(new_salt), to_hex(e.own_key()->salt()));
  EXPECT_EQ((*after)[43], 0x01);  // counter 1 again
  EXPECT_EQ(e.own_key()->total_packets(), 1u);

  ASSERT_TRUE(e.change_master_key(std::nullopt).has_value());
  EXPECT_EQ(*run(e, Op::UserData, Bytes(4, 9)), Bytes(4, 9));
}

}  // namespace
}  // namespace zef::crypto
