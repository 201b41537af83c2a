/*
 * Reads an encrypted item's envelope (a msgpack unsigned counter, then a bin holding ciphertext
 * and tag) and authenticates and decrypts it with the key's cipher. read_envelope runs first and
 * yields the counter, where the ciphertext starts and the plaintext length. open then checks the
 * tag and, on request, the replay window for the payload kind. decrypt writes the plaintext to a
 * separate buffer; decrypt_in_place writes it over the ciphertext.
 */
#include <ruvo_common/msgpack/reader.hpp>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto::decryption {

std::expected<DecryptionKey::Envelope, CryptoError> DecryptionKey::read_envelope(
    std::span<const std::uint8_t> item, std::size_t offset) {
  const auto invalid = [] { return std::unexpected(CryptoError::invalid_format()); };
  if (offset >= item.size()) return invalid();
  // The counter: the unsigned forms a sender writes are read here, any other form (a signed
  // one, uint64) through the reader.
  std::uint32_t counter = 0;
  std::size_t pos = offset;
  const std::uint8_t form = item[pos];
  // Uint8, uint16 and uint32 forms are decoded inline; bytes stays 0 for any other marker.
  const std::size_t bytes = form == 0xCC ? 1 : form == 0xCD ? 2 : form == 0xCE ? 4 : 0;
  // A positive fixint holds the counter in the form byte itself.
  if (form <= 0x7F) {
    counter = form;
    ++pos;
  } else if (bytes != 0 && item.size() - pos > bytes) {
    // Big-endian: for example CD 01 02 gives 0x0102 = 258. The size check above makes sure all of
    // these bytes exist.
    for (std::size_t i = 1; i <= bytes; ++i) counter = (counter << 8) | item[pos + i];
    pos += 1 + bytes;
  } else {
    // Any other form, or an inline form cut short, goes to the reader; whatever it cannot read as
    // a uint32 makes the envelope invalid.
    ruvo_common::msgpack::Reader reader(item);
    reader.set_position(offset);
    const auto read = reader.read_int_as<std::uint32_t>();
    if (!read) return invalid();
    counter = *read;
    pos = reader.position();
  }

  // The bin header: 0xC4, 0xC5 or 0xC6 and a 1, 2 or 4-byte big-endian length.
  if (pos >= item.size()) return invalid();
  const std::uint8_t marker = item[pos++];
  const std::size_t width = marker == 0xC4 ? 1 : marker == 0xC5 ? 2 : marker == 0xC6 ? 4 : 0;
  // A width of 0 means the byte is not a bin marker.
  if (width == 0 || item.size() - pos < width) return invalid();
  std::uint64_t bin_len = 0;
  for (std::size_t i = 0; i < width; ++i) bin_len = (bin_len << 8) | item[pos++];
  // The bin must end exactly at the end of the item and hold at least the tag, so a bin of length
  // L leaves L - kTagSize bytes of plaintext.
  if (bin_len < kTagSize || item.size() - pos != bin_len) return invalid();
  return Envelope{counter, pos, static_cast<std::size_t>(bin_len - kTagSize)};
}

std::expected<void, CryptoError> DecryptionKey::open(std::span<const std::uint8_t> item,
                                                     const Envelope& envelope, std::uint8_t* out,
                                                     PayloadKind kind, bool check_replay) {
  // The ciphertext runs plain_len bytes from its offset, and the tag follows it directly at the
  // end of the item.
  const auto ciphertext = item.subspan(envelope.ciphertext, envelope.plain_len);
  const std::span<const std::uint8_t, kTagSize> tag(ciphertext.data() + ciphertext.size(),
                                                    kTagSize);
  // Everything in the item before the ciphertext is the authenticated data, including the counter
  // and the bin header, so none of it can be altered unnoticed.
  if (!cipher_.open(make_nonce(envelope.counter, kind), item.first(envelope.ciphertext), ciphertext,
                    tag, out)) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  // The replay check runs only after authentication, so a forged counter never reaches the window;
  // a replay wipes the plaintext already written.
  if (check_replay && windows_[index_of(kind)].is_replay(envelope.counter)) {
    utils::wipe(out, envelope.plain_len);
    return std::unexpected(CryptoError::replayed());
  }
  return {};
}

std::expected<std::size_t, CryptoError> DecryptionKey::decrypt(std::span<const std::uint8_t> item,
                                                               std::size_t offset,
                                                               std::span<std::uint8_t> out,
                                                               PayloadKind kind,
                                                               bool check_replay) {
  const auto envelope = read_envelope(item, offset);
  if (!envelope) return std::unexpected(envelope.error());
  // Fails before anything is written if out cannot hold the plaintext.
  if (out.size() < envelope->plain_len) {
    return std::unexpected(CryptoError::unexpected_end_of_data());
  }
  if (auto r = open(item, *envelope, out.data(), kind, check_replay); !r) {
    return std::unexpected(r.error());
  }
  return envelope->plain_len;
}

[[gnu::flatten]] std::expected<DecryptionKey::Opened, CryptoError> DecryptionKey::decrypt_in_place(
    std::span<std::uint8_t> item, std::size_t offset, PayloadKind kind, bool check_replay) {
  const auto envelope = read_envelope(item, offset);
  if (!envelope) return std::unexpected(envelope.error());
  // The output is the ciphertext's own position, so the plaintext overwrites it in the item.
  if (auto r = open(item, *envelope, item.data() + envelope->ciphertext, kind, check_replay); !r) {
    return std::unexpected(r.error());
  }
  // Offset and length of the plaintext within item.
  return Opened{envelope->ciphertext, envelope->plain_len};
}

}  // namespace zef::crypto::decryption
