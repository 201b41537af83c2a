/*
 * Creates and parses access keys. A key is 33 bytes in standard base64: a version byte, 31 random
 * bytes and a CRC-8 over those 31 bytes. Parsing checks length, version and checksum, derives an
 * Ed25519 key pair from the 32 bytes after the version, and names it by key_id_of. Buffers holding
 * key bytes are zeroed on scope exit.
 */
#include <string.h>

#include <array>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/crc8.hpp>
#include <ruvo_common/random.hpp>
#include <ruvo_common/sha512.hpp>
#include <ruvo_common/token/access_key.hpp>

namespace ruvo_common::token {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kKeyBytes = 33;

// Wipes a buffer that held secret bytes when it goes out of scope.
template <class Buffer>
struct Wiped {
  Buffer& buffer;
  ~Wiped() { explicit_bzero(buffer.data(), buffer.size()); }
};

}  // namespace

std::string AccessKey::create() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  // Declared after bytes, so its destructor runs first and zeroes the array before the function
  // returns the encoded text.
  Wiped<decltype(bytes)> wipe{bytes};
  bytes[0] = kVersion;
  random::fill_bytes(std::span(bytes).subspan(1, 31));
  bytes[32] = crc8::nrsc5(std::span(bytes).subspan(1, 31));
  return base64::encode(bytes, base64::kStandard);
}

std::expected<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
  auto decoded = base64::decode(text, base64::kStandard);
  if (!decoded) return std::unexpected(token_error::invalid_base64(decoded.error()));
  std::vector<std::uint8_t>& bytes = *decoded;
  // Zeroes the decoded bytes on every return path, the error paths included.
  Wiped<std::vector<std::uint8_t>> wipe{bytes};
  if (bytes.size() != kKeyBytes || bytes[0] != kVersion ||
      crc8::nrsc5(std::span(bytes).subspan(1, 31)) != bytes[32]) {
    return std::unexpected(token_error::not_formatted_correctly());
  }
  // The seed is bytes 1 to 32, so the checksum byte is part of the seed.
  auto pair = ed25519::KeyPair::from_seed(std::span<const std::uint8_t, 32>(bytes.data() + 1, 32));
  return AccessKey(key_id_of(pair.public_key()), pair);
}

std::string key_id_of(const ed25519::PublicKey& public_key) {
  sha512::Digest digest = sha512::digest(public_key);
  std::array<std::uint8_t, 9> id{};
  id[0] = kVersion;
  for (std::size_t i = 0; i < 8; ++i) {
    // Folds the 64-byte digest into 8 bytes: id byte 1+i is the XOR of digest bytes i, i+8, and so
    // on up to i+56. With the version byte that makes 9 bytes, or 12 base64 characters.
    for (std::size_t word = 0; word < 8; ++word) id[1 + i] ^= digest[i + 8 * word];
  }
  return base64::encode(id, base64::kStandard);
}

}  // namespace ruvo_common::token
