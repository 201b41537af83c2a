// The keys and the three envelope forms checked against Python's `cryptography` package
// (known_answers.py, run here with the system interpreter), in both directions: what we seal
// must equal what Python sealed, and what Python sealed must open here. Then the envelope's
// authentication: every single flipped byte fails without using up the counter, and an
// envelope presented as another payload kind fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/encryption.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using testing::from_hex;
using testing::master_for;
using testing::to_hex;

// name -> hex, as printed by the script; empty when Python or `cryptography` is missing.
const std::map<std::string, std::string>& python_answers() {
  // The lambda runs once, on the first call; every later lookup reuses the same map, so the script
  // runs at most once per test process however many tests ask for answers.
  static const std::map<std::string, std::string> answers = [] {
    std::map<std::string, std::string> m;
    // The macro is joined to the command by string literal concatenation, so it must expand to a
    // literal path; 2>&1 sends the script's error output through the pipe too, so a failing run's
    // traceback lands in the failure message below.
    FILE* pipe = popen("/usr/bin/python3 " ZEF_CRYPTO_KNOWN_ANSWERS " 2>&1", "r");
    if (pipe == nullptr) return m;
    std::string out;
    char buf[4096];
    // Appends only the n bytes each fread returned, so a short final chunk adds no stale buffer
    // bytes; the loop ends when fread returns 0.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    // pclose yields a wait status: a nonzero exit or a kill by signal is reported once here with
    // the full output, and the map stays empty, so each later lookup fails on its own name.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "known_answers.py failed:\n" << out;
      return m;
    }
    std::istringstream lines(out);
    // Each pair of whitespace-separated tokens becomes name to hex; a repeated name keeps its last
    // value, and a trailing unpaired token is dropped.
    for (std::string name, hex; lines >> name >> hex;) m[name] = hex;
    return m;
  }();
  return answers;
}

std::vector<std::uint8_t> answer(const std::string& name) {
  const auto& answers = python_answers();
  const auto it = answers.find(name);
  // Records the failure but returns no bytes instead of aborting, so callers either compare
  // against an empty value or guard with their own assertion.
  if (it == answers.end()) {
    ADD_FAILURE() << "no known answer " << name;
    return {};
  }
  return from_hex(it->second);
}

TEST(KnownAnswers, MasterKeysMatchPythonPbkdf2) {
  // Comparing hex strings makes a mismatch print as readable digits.
  EXPECT_EQ(to_hex(master_for("secret").bytes()), to_hex(answer("master_secret")));
  // An empty password is a password.
  EXPECT_EQ(to_hex(master_for("").bytes()), to_hex(answer("master_empty")));
  EXPECT_FALSE(master_for("") == master_for("secret"));
  EXPECT_TRUE(MasterKey::generate(std::string_view("secret")) == master_for("secret"));
}

TEST(KnownAnswers, SenderKeyMatchesPythonPbkdf2) {
  std::array<std::uint8_t, kKeySize> key;
  // Uses the same master and counting salt that the Envelopes fixture and sender_key() use.
  pbkdf2_sha256(master_for("secret").bytes(), testing::counting_salt(), kPeerKeyIterations, key);
  EXPECT_EQ(to_hex(key), to_hex(answer("sender_key")));
}

class Envelopes : public ::testing::Test {
 protected:
  // Swaps in an own key with the fixed counting salt, so the sealed output is deterministic and
  // comparable to the script's; gtest builds a new fixture per test, so the counters start unused
  // each time.
  void SetUp() override {
    encryption::TestPeer::set_own_key(
        encryption_,
        encryption::TestPeer::own_key_with_salt(master_for("secret"), testing::counting_salt()));
  }
  Encryption encryption_ = *Encryption::create(std::nullopt);
};

TEST_F(Envelopes, SealedFormsMatchPython) {
  const auto content = answer("plain_content");
  std::vector<std::uint8_t> datagram = {0x01, 0x05, 0x90};
  datagram.insert(datagram.end(), content.begin(), content.end());
  std::vector<std::uint8_t> out(datagram.size() + kDatagramOverhead);
  auto n = encryption_.encrypt_datagram(datagram, out);
  ASSERT_TRUE(n.has_value());
  // Checking the length before the bytes separates a size mismatch from a content mismatch.
  ASSERT_EQ(*n, 50u);
  out.resize(*n);
  EXPECT_EQ(to_hex(out), to_hex(answer("datagram")));

  const auto user_data = answer("plain_user_data");
  // assign resets both length and contents, so no bytes from the previous form remain in the
  // buffer.
  out.assign(user_data.size() + kUserDataOverhead, 0);
  n = encryption_.encrypt_user_data(user_data, out);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 72u);
  out.resize(*n);
  EXPECT_EQ(to_hex(out), to_hex(answer("user_data")));

  const auto message = answer("plain_message");
  out.assign(message.size() + kMessageOverhead, 0);
  n = encryption_.encrypt_message(message, out);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 38u);
  out.resize(*n);
  EXPECT_EQ(to_hex(out), to_hex(answer("message")));
}

TEST(KnownAnswers, PythonFormsOpenHere) {
  // Only the master is given; user data is opened first for peer 9, after which the peer reports
  // as encrypted, and the message and datagram of the same peer follow.
  Decryption decryption(master_for("secret"));
  std::vector<std::uint8_t> out(256);
  const auto user_data = answer("user_data");
  auto n = decryption.decrypt_user_data(9, user_data, out);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(to_hex(std::span(out).first(*n)), to_hex(answer("plain_user_data")));
  EXPECT_EQ(decryption.get_peer_status(9), PeerStatus::Encrypted);

  n = decryption.decrypt_message(9, answer("message"), out);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(to_hex(std::span(out).first(*n)), to_hex(answer("plain_message")));

  n = decryption.decrypt_datagram(9, answer("datagram"), out);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // The datagram's kind byte and header come back as they were sent, ahead of the content.
  EXPECT_EQ(to_hex(std::span(out).first(*n)), "010590" + to_hex(answer("plain_content")));
}

struct Form {
  const char* name;
  // For example, in a first datagram, byte 11 is 0x01, the counter 1; user data's counter follows
  // its 32-byte salt.
  std::size_t envelope_offset;  // where the counter starts
  PayloadKind kind;
};
constexpr Form kForms[] = {
    {"datagram", 11, PayloadKind::Datagram},
    {"user_data", 43, PayloadKind::UserData},
    {"message", 9, PayloadKind::Message},
};

DecryptionKey sender_key() {
  return DecryptionKey(MasterKey::derive_peer_key(master_for("secret"), testing::counting_salt()));
}

TEST(EnvelopeAuthentication, EveryFlippedByteFailsAndLeavesTheCounterUnused) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto item = answer(form.name);
    ASSERT_FALSE(item.empty());
    DecryptionKey key = sender_key();
    std::vector<std::uint8_t> out(item.size());
    for (std::size_t i = 0; i < item.size(); ++i) {
      // Flips the lowest and the highest bit of each byte, one at a time.
      for (std::uint8_t mask : {0x01, 0x80}) {
        auto changed = item;
        changed[i] ^= mask;
        auto n = key.decrypt(changed, form.envelope_offset, out, form.kind, true);
        EXPECT_FALSE(n.has_value()) << "byte " << i << " mask " << int(mask);
      }
    }
    // Counter 1 is still unused: the untouched item opens once, then counts as replayed.
    auto n = key.decrypt(item, form.envelope_offset, out, form.kind, true);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    n = key.decrypt(item, form.envelope_offset, out, form.kind, true);
    ASSERT_FALSE(n.has_value());
    // Proves that none of the failed attempts above consumed counter 1.
    EXPECT_EQ(n.error().text(), "data has been replayed, or is outside of the replay window");
  }
}

TEST(EnvelopeAuthentication, EnvelopeOfAnotherKindFails) {
  for (const Form& form : kForms) {
    const auto item = answer(form.name);
    for (PayloadKind other : {PayloadKind::Datagram, PayloadKind::UserData, PayloadKind::Message}) {
      SCOPED_TRACE(std::string(form.name) + " as kind " + std::to_string(index_of(other)));
      DecryptionKey key = sender_key();
      std::vector<std::uint8_t> out(item.size());
      // A fresh key for each attempt keeps the matching-kind case from failing as a replay of an
      // earlier success.
      auto n = key.decrypt(item, form.envelope_offset, out, other, true);
      if (other == form.kind) {
        EXPECT_TRUE(n.has_value());
      } else {
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().text(), "data authentication failed");
        // out starts zero-filled, so all-zero hex shows that the failed call wrote nothing into
        // it.
        EXPECT_EQ(to_hex(out), std::string(2 * out.size(), '0'));  // nothing released
      }
    }
  }
}

}  // namespace
}  // namespace zef::crypto
