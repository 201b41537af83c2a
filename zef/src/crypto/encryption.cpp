#include <algorithm>
#include <cstring>
#include <limits>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <zef/crypto/encryption.hpp>

namespace zef::crypto::encryption {

namespace msgpack = ruvo_common::msgpack;

std::expected<OwnKey, CryptoError> OwnKey::create(const MasterKey& master) {
  std::array<std::uint8_t, kSaltSize> salt;
  if (auto r = utils::fill_random(salt); !r) return std::unexpected(r.error());
  OwnKey key(salt, MasterKey::derive_peer_key(master, salt));
  utils::wipe(salt);
  return key;
}

std::expected<void, CryptoError> OwnKey::encrypt(utils::Buffer& out,
                                                 std::span<const std::uint8_t> plaintext,
                                                 PayloadKind kind) {
  std::uint32_t& counter = counters_[index_of(kind)];
  // Receivers never accept 2^32 - 1 (their window would wrap), so 2^32 - 2 is the last
  // counter a key may use.
  if (counter >= std::numeric_limits<std::uint32_t>::max() - 1) {
    return std::unexpected(CryptoError::key_exhausted());
  }
  const std::uint64_t sealed_len = std::uint64_t{plaintext.size()} + kTagSize;
  if (plaintext.size() > kMaxGcmPlaintext ||
      sealed_len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  const std::uint32_t n = counter + 1;
  const msgpack::Encoded counter_bytes = msgpack::encode_uint(n);
  const msgpack::Encoded bin_header = msgpack::encode_bin_header(sealed_len);
  if (out.spare() < counter_bytes.size + bin_header.size + sealed_len) {
    return std::unexpected(CryptoError::unexpected_end_of_data());
  }
  // Each header is copied as its whole array, a fixed-size copy of a few moves where one of
  // its exact length is a slow string copy; what lies past its length is overwritten by what
  // follows, and the check above leaves room for it (the sealed part holds at least the tag).
  static_assert(sizeof counter_bytes.bytes <= kTagSize);
  std::uint8_t* at = out.spare_area().data();
  std::memcpy(at, counter_bytes.bytes.data(), sizeof counter_bytes.bytes);
  std::memcpy(at + counter_bytes.size, bin_header.bytes.data(), sizeof bin_header.bytes);
  out.advance(std::size_t{counter_bytes.size} + bin_header.size);
  // Sealed straight from the caller's plaintext into the output, behind the header that
  // becomes the authenticated data.
  std::uint8_t* sealed = out.spare_area().data();
  const std::span<std::uint8_t, kTagSize> tag(sealed + plaintext.size(), kTagSize);
  cipher_.seal(make_nonce(n, kind), out.as_ref(), plaintext, sealed, tag);
  out.advance(sealed_len);
  counter = n;
  ++total_packets_;
  total_bytes_ += sealed_len;
  return {};
}

std::expected<Encryption, CryptoError> Encryption::create(const std::optional<MasterKey>& master) {
  Encryption e;
  if (auto r = e.change_master_key(master); !r) return std::unexpected(r.error());
  return e;
}

std::expected<void, CryptoError> Encryption::change_master_key(
    const std::optional<MasterKey>& master) {
  if (!master) {
    own_key_.reset();
    return {};
  }
  auto key = OwnKey::create(*master);
  if (!key) return std::unexpected(key.error());
  own_key_.emplace(std::move(*key));
  return {};
}

namespace {

// Without an own key: as much of the input as the output holds.
std::size_t pass_through(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  if (n != 0) std::memcpy(out.data(), in.data(), n);
  return n;
}

[[nodiscard]] std::expected<std::size_t, CryptoError> copy_unchanged(
    std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() > out.size()) return std::unexpected(CryptoError::unexpected_end_of_data());
  return pass_through(in, out);
}

// The header of an unknown datagram kind: an unsigned integer, then an array of position
// arrays of at most 4 signed integers each. Leaves the reader behind the header.
bool skip_unknown_kind_header(msgpack::Reader& r) {
  if (!r.read_int_as<std::uint64_t>()) return false;
  auto positions = r.read_array_header();
  if (!positions) return false;
  for (std::uint32_t i = 0; i < *positions; ++i) {
    auto fields = r.read_array_header();
    if (!fields || *fields > 4) return false;
    for (std::uint32_t k = 0; k < *fields; ++k) {
      if (!r.read_int_as<std::int64_t>()) return false;
    }
  }
  return true;
}

// Whether a kind-0 datagram is exactly its media header, as receivers read one. Kind 0 goes
// out unsealed: anything behind its header, or in place of one, would be read by the server
// alone, since every receiver drops such a datagram.
bool is_whole_media_header(std::span<const std::uint8_t> datagram) {
  msgpack::Reader reader(datagram.subspan(1));
  return ruvo_common::datagram::MediaHeader::deserialize(reader).has_value() &&
         reader.position() == datagram.size() - 1;
}

}  // namespace

std::expected<std::size_t, CryptoError> Encryption::encrypt_datagram(
    std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  if (!own_key_) return pass_through(datagram, out);
  if (datagram.empty() || datagram[0] >= 0x80) {
    return std::unexpected(CryptoError::invalid_format());
  }
  const std::uint8_t kind = datagram[0];
  if (kind == 0 && !is_whole_media_header(datagram)) {
    return std::unexpected(CryptoError::invalid_format());
  }
  if (kind == 0 || kind == 2) return copy_unchanged(datagram, out);

  std::size_t header_end = 1;
  if (kind == 1) {
    if (!msgpack::skip_whole(datagram, header_end, 2)) {
      return std::unexpected(CryptoError::invalid_format());
    }
  } else {
    msgpack::Reader reader(datagram.subspan(1));
    if (!skip_unknown_kind_header(reader)) return std::unexpected(CryptoError::invalid_format());
    header_end += reader.position();
  }
  if (out.size() < header_end) return std::unexpected(CryptoError::unexpected_end_of_data());
  std::memcpy(out.data(), datagram.data(), header_end);
  return encrypt_datagram_content(header_end, datagram.subspan(header_end), out);
}

// Runs for every voice datagram sent. Flattened so that the sealing (OwnKey::encrypt) is part
// of it: as a call, its result comes back assembled from narrow writes to the stack and read
// at once as whole words, a stall that costs more than the bookkeeping around the seal.
[[gnu::flatten]] std::expected<std::size_t, CryptoError> Encryption::encrypt_datagram_content(
    std::size_t header_size, std::span<const std::uint8_t> content, std::span<std::uint8_t> out) {
  if (header_size == 0 || header_size > out.size()) {
    return std::unexpected(CryptoError::invalid_format());
  }
  const std::uint8_t kind = out[0];
  if (kind >= 0x80) return std::unexpected(CryptoError::invalid_format());
  if (!own_key_ || kind == 0 || kind == 2) {
    // The caller has read the header: a kind-0 datagram that goes on behind it is not one.
    if (own_key_ && kind == 0 && !content.empty()) {
      return std::unexpected(CryptoError::invalid_format());
    }
    auto n = copy_unchanged(content, out.subspan(header_size));
    if (!n) return std::unexpected(n.error());
    return header_size + *n;
  }

  // {6: [magic, ...: a map of one, the key, an array of three, the magic in its smallest form.
  static_assert(kDatagramMagic > 0xFFFF, "the magic's smallest form is a uint32");
  static constexpr std::uint8_t kExtension[] = {0x81,
                                                kDatagramExtensionKey,
                                                0x93,
                                                0xCE,
                                                static_cast<std::uint8_t>(kDatagramMagic >> 24),
                                                static_cast<std::uint8_t>(kDatagramMagic >> 16),
                                                static_cast<std::uint8_t>(kDatagramMagic >> 8),
                                                static_cast<std::uint8_t>(kDatagramMagic)};
  utils::Buffer buf(out, header_size);
  if (auto r = buf.extend_from_slice(kExtension); !r) return std::unexpected(r.error());
  if (auto r = own_key_->encrypt(buf, content, PayloadKind::Datagram); !r) {
    return std::unexpected(r.error());
  }
  return buf.len();
}

std::expected<std::size_t, CryptoError> Encryption::encrypt_user_data(
    std::span<const std::uint8_t> user_data, std::span<std::uint8_t> out) {
  if (!own_key_) return pass_through(user_data, out);
  static constexpr std::uint8_t kHead[] = {0x93, 0xC4, kSaltSize};
  utils::Buffer buf(out);
  if (auto r = buf.extend_from_slice(kEnvelopeMarker); !r) return std::unexpected(r.error());
  if (auto r = buf.extend_from_slice(kHead); !r) return std::unexpected(r.error());
  if (auto r = buf.extend_from_slice(own_key_->salt()); !r) return std::unexpected(r.error());
  if (auto r = own_key_->encrypt(buf, user_data, PayloadKind::UserData); !r) {
    return std::unexpected(r.error());
  }
  return buf.len();
}

std::expected<std::size_t, CryptoError> Encryption::encrypt_message(
    std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
  if (!own_key_) return pass_through(message, out);
  static constexpr std::uint8_t kHead[] = {0x92};
  utils::Buffer buf(out);
  if (auto r = buf.extend_from_slice(kEnvelopeMarker); !r) return std::unexpected(r.error());
  if (auto r = buf.extend_from_slice(kHead); !r) return std::unexpected(r.error());
  if (auto r = own_key_->encrypt(buf, message, PayloadKind::Message); !r) {
    return std::unexpected(r.error());
  }
  return buf.len();
}

}  // namespace zef::crypto::encryption
