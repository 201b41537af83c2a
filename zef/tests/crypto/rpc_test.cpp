/*
 * Checks two text conversions in the crypto RPC layer. create_update_user_data renders a peer's
 * user data as a PeerChanged JSON message. CryptoError maps each error kind to a fixed message and
 * turns I/O and JSON failures into error kinds. Both tests are table-driven and compare every case
 * against an exact string.
 */
#include <gtest/gtest.h>

#include <ruvo_common/json/read.hpp>
#include <string>
#include <vector>
#include <zef/crypto/error.hpp>
#include <zef/crypto/rpc.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto::rpc {
namespace {

using testing::bytes;
using testing::to_hex;

// Different byte inputs can give the same text, as the first two cases show, so each case pins the
// exact output rather than a round trip.
TEST(CreateUpdateUserData, Texts) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* text;
  };
  const Case cases[] = {
      {bytes({0x92, 0x01, 0x02}), R"({"PeerChanged":{"peer_id":5,"user_data":[1,2]}})"},
      {bytes({0x01, 0x02}), R"({"PeerChanged":{"peer_id":5,"user_data":[1,2]}})"},
      {bytes({0xC3}), R"({"PeerChanged":{"peer_id":5,"user_data":true}})"},
      {bytes({0xC1}), R"({"PeerChanged":{"peer_id":5,"user_data":[193]}})"},
      {bytes({0xC0}), R"({"PeerChanged":{"peer_id":5,"user_data":null}})"},
      {{}, R"({"PeerChanged":{"peer_id":5,"user_data":[]}})"},
      {bytes({0x82, 0xA1, 0x62, 0xFF, 0xA1, 0x61, 0xC4, 0x01, 0x09}),
       R"({"PeerChanged":{"peer_id":5,"user_data":{"a":[9],"b":-1}}})"},
  };
  for (const Case& c : cases) {
    // Labels any failure with that case's bytes in hex, since several expected texts repeat.
    SCOPED_TRACE(to_hex(c.data));
    // Peer id 5 is used for every case, matching the peer_id in each expected text.
    auto text = create_update_user_data(5, c.data);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(CryptoError, TextsAndConversions) {
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::invalid_format(), "invalid format"},
      {CryptoError::unexpected_end_of_data(), "unexpected end of data"},
      {CryptoError::api_failed(-7), "vesk api failed with -7"},
      {CryptoError::no_random_value(), "failed to get randomized value"},
      {CryptoError::authentication_failed(), "data authentication failed"},
      {CryptoError::replayed(), "data has been replayed, or is outside of the replay window"},
      {CryptoError::unencrypted_data_in_encrypted_room(),
       "received unecrypted data in an encrypted room"},
      {CryptoError::encrypted_data_in_unencrypted_room(),
       "received encrypted data in an unencrypted room"},
      {CryptoError::missing_master_key(), "missing master key to decrypt data"},
      {CryptoError::missing_peer_key(), "missing peer key to decrypt data"},
  };
  // The texts are compared word for word, misspellings included, so changing any message fails
  // here.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  using ruvo_common::IoErrorKind;
  // End of data gets its own kind, while a zero-byte write falls back to invalid format.
  EXPECT_EQ(CryptoError::from_io(ruvo_common::io_error(IoErrorKind::UnexpectedEof, "eof")),
            CryptoError::unexpected_end_of_data());
  EXPECT_EQ(CryptoError::from_io(ruvo_common::io_error(IoErrorKind::WriteZero, "full")),
            CryptoError::invalid_format());
  // The unclosed object is there only to produce a parse error, and converting that error must
  // also give invalid format.
  auto bad = ruvo_common::json::parse("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CryptoError::from_json(bad.error()), CryptoError::invalid_format());
}

}  // namespace
}  // namespace zef::crypto::rpc
