/*
 * Tests the Ed25519 key pair and verifier against fixed seed, public key, message and signature
 * vectors, checks that verify() refuses signatures of the wrong length, a changed signature bit
 * and a changed message, and tests the SHA-512 digest on known inputs.
 */
#include <gtest/gtest.h>

#include <ruvo_common/ed25519.hpp>
#include <ruvo_common/sha512.hpp>
#include <string>
#include <vector>

namespace ruvo_common {
namespace {

// Turns each pair of hex characters into a byte; a trailing odd character is dropped and an empty
// string gives no bytes, which is how the first vector's empty message is written.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    std::string_view seed, public_key, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b4"
       "6bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d"
       "8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    auto seed = hex(v.seed);
    // The fixed-extent span of 32 relies on each decoded seed holding 32 bytes, as the 64 hex
    // characters of every vector do.
    auto pair = ed25519::KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(std::vector<std::uint8_t>(pair.public_key().begin(), pair.public_key().end()),
              hex(v.public_key));
    auto message = hex(v.message);
    auto sig = pair.sign(message);
    EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()), hex(v.signature));
    // Ed25519 signing is deterministic, so the signature must match the vector byte for byte
    // before it is also verified.
    EXPECT_TRUE(ed25519::verify(pair.public_key(), message, sig));
  }
}

TEST(Ed25519, VerifyRefusesWrongLengthsAndTampering) {
  std::array<std::uint8_t, 32> seed{};
  auto pair = ed25519::KeyPair::from_seed(seed);
  std::vector<std::uint8_t> message{1, 2, 3};
  auto sig = pair.sign(message);
  std::vector<std::uint8_t> s(sig.begin(), sig.end());
  EXPECT_TRUE(ed25519::verify(pair.public_key(), message, s));
  // A longer buffer whose first 64 bytes are the signature is still not a signature.
  auto longer = s;
  longer.push_back(0);
  EXPECT_FALSE(ed25519::verify(pair.public_key(), message, longer));
  // Shorter than 64 bytes, down to an empty span, is refused just as a longer buffer is.
  EXPECT_FALSE(ed25519::verify(pair.public_key(), message, std::span(s).first(63)));
  EXPECT_FALSE(ed25519::verify(pair.public_key(), message, {}));
  // Flipping one bit of the signature, or changing the first message byte while keeping the
  // original signature, must each fail.
  s[10] ^= 1;
  EXPECT_FALSE(ed25519::verify(pair.public_key(), message, s));
  message[0] = 9;
  EXPECT_FALSE(ed25519::verify(pair.public_key(), message, sig));
}

TEST(Sha512, FipsVectors) {
  const std::string abc = "abc";
  auto d = sha512::digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
            hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836"
                "ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // Only the first eight bytes of the empty-input digest are compared.
  auto e = sha512::digest({});
  EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.begin() + 8), hex("cf83e1357eefb8bd"));
}

}  // namespace
}  // namespace ruvo_common
