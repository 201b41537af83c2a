#include <ruvo_common/msgpack/reader.hpp>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto::decryption {

std::expected<std::size_t, CryptoError> DecryptionKey::decrypt(std::span<const std::uint8_t> item,
                                                               std::size_t offset,
                                                               std::span<std::uint8_t> out,
                                                               PayloadKind kind,
                                                               bool check_replay) {
  const auto invalid = [] { return std::unexpected(CryptoError::invalid_format()); };
  if (offset > item.size()) return invalid();
  ruvo_common::msgpack::Reader reader(item);
  reader.set_position(offset);
  const auto counter = reader.read_int_as<std::uint32_t>();
  if (!counter) return invalid();

  // The bin header: 0xC4, 0xC5 or 0xC6 and a 1, 2 or 4-byte big-endian length.
  std::size_t pos = reader.position();
  if (pos >= item.size()) return invalid();
  const std::uint8_t marker = item[pos++];
  const std::size_t width = marker == 0xC4 ? 1 : marker == 0xC5 ? 2 : marker == 0xC6 ? 4 : 0;
  if (width == 0 || item.size() - pos < width) return invalid();
  std::uint64_t bin_len = 0;
  for (std::size_t i = 0; i < width; ++i) bin_len = (bin_len << 8) | item[pos++];
  if (bin_len < kTagSize || item.size() - pos != bin_len) return invalid();

  const std::size_t plain_len = bin_len - kTagSize;
  if (out.size() < plain_len) return std::unexpected(CryptoError::unexpected_end_of_data());
  const auto ciphertext = item.subspan(pos, plain_len);
  const std::span<const std::uint8_t, kTagSize> tag(item.data() + pos + plain_len, kTagSize);
  if (!cipher_.open(make_nonce(*counter, kind), item.first(pos), ciphertext, tag, out.data())) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  if (check_replay && windows_[index_of(kind)].is_replay(*counter)) {
    utils::wipe(out.first(plain_len));
    return std::unexpected(CryptoError::replayed());
  }
  return plain_len;
}

}  // namespace zef::crypto::decryption
