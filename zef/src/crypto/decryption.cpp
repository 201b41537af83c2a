/*
 * Decrypts user data, messages and voice datagrams from peers. It records per peer whether that
 * peer's user data was unencrypted, opened with a key derived from the master key, or left
 * invalid. decrypt_user_data is the only path that derives and stores keys. Messages and datagrams
 * use a key already stored for the peer and are refused without one. materials_for and
 * prepare_peers unpack invalid peers' material against a master key ahead of time.
 * change_master_key_with swaps the key, drops every derived key, and reopens the peers that were
 * invalid, preferring the prepared results.
 */
#include <algorithm>
#include <cstring>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/envelope.hpp>
#include <zef/crypto/rpc.hpp>

namespace zef::crypto::decryption {

namespace msgpack = ruvo_common::msgpack;

namespace {

bool has_marker(std::span<const std::uint8_t> data) {
  return data.size() >= kEnvelopeMarker.size() &&
         std::equal(kEnvelopeMarker.begin(), kEnvelopeMarker.end(), data.begin());
}

// Fails rather than truncating when out is too small.
[[nodiscard]] std::expected<std::size_t, CryptoError> copy_unchanged(
    std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() > out.size()) return std::unexpected(CryptoError::unexpected_end_of_data());
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

// The array header right behind the marker must have `count` entries; gives the offset behind
// it.
[[nodiscard]] std::expected<std::size_t, CryptoError> envelope_array(
    std::span<const std::uint8_t> data, std::uint32_t count) {
  msgpack::Reader reader(data);
  reader.set_position(kEnvelopeMarker.size());
  auto n = reader.read_array_header();
  if (!n || *n != count) return std::unexpected(CryptoError::invalid_format());
  return reader.position();
}

// Whether the content at `pos` starts with the extension header {6: [0x5645534B, ...]};
// moves `pos` behind the magic when it does.
bool read_extension_header(std::span<const std::uint8_t> data, std::size_t& pos) {
  // The form every sender of ours writes, checked at once; any other form goes the long way.
  static constexpr std::uint8_t kUsual[] = {0x81, 0x06, 0x93, 0xCE, 0x56, 0x45, 0x53, 0x4B};
  // The fast path only matches the exact byte sequence. Any other encoding is parsed step by step
  // below.
  if (data.size() - pos >= sizeof kUsual &&
      std::equal(kUsual, kUsual + sizeof kUsual, data.begin() + static_cast<std::ptrdiff_t>(pos))) {
    pos += sizeof kUsual;
    return true;
  }
  msgpack::Reader reader(data);
  reader.set_position(pos);
  auto entries = reader.read_map_header();
  if (!entries || *entries != 1) return false;
  // The key is compared as one raw byte.
  if (reader.at_end() || reader.rest()[0] != kDatagramExtensionKey) return false;
  reader.set_position(reader.position() + 1);
  auto items = reader.read_array_header();
  if (!items || *items != 3) return false;
  auto magic = reader.read_int();
  if (!magic || magic->negative || magic->bits != kDatagramMagic) return false;
  pos = reader.position();
  return true;
}

}  // namespace

std::expected<std::size_t, CryptoError> Decryption::decrypt_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  // The peer's entry exists from here on. Format errors before the material is built leave it as
  // it was; every later branch overwrites it.
  PeerKey& entry = peers_.find_or_add(peer_id);
  if (!has_marker(data)) {
    // Recorded before the error, so in an encrypted room get_peer_status reports the peer as
    // PasswordMismatch.
    entry = peer_key::Unencrypted{};
    if (master_key_) return std::unexpected(CryptoError::unencrypted_data_in_encrypted_room());
    return copy_unchanged(data, out);
  }
  // A marker with nothing behind it is malformed.
  if (data.size() == kEnvelopeMarker.size()) return std::unexpected(CryptoError::invalid_format());
  auto salt_header = envelope_array(data, 3);
  if (!salt_header) return std::unexpected(salt_header.error());

  // The salt: a bin of any length.
  std::size_t pos = *salt_header;
  if (pos >= data.size()) return std::unexpected(CryptoError::invalid_format());
  const std::uint8_t marker = data[pos++];
  // Accepts the three MessagePack bin formats, whose big-endian length is 1, 2 or 4 bytes. For
  // example, C5 01 00 gives width 2 and salt_size 256.
  const std::size_t width = marker == 0xC4 ? 1 : marker == 0xC5 ? 2 : marker == 0xC6 ? 4 : 0;
  if (width == 0 || data.size() - pos < width)
    return std::unexpected(CryptoError::invalid_format());
  std::size_t salt_size = 0;
  for (std::size_t i = 0; i < width; ++i) salt_size = (salt_size << 8) | data[pos++];
  if (data.size() - pos < salt_size) return std::unexpected(CryptoError::unexpected_end_of_data());

  // The material keeps a copy of the whole input plus the salt's position and size.
  KeyingMaterial material(utils::SecretBytes::copy_from(data), pos, salt_size);
  if (!master_key_) {
    // Kept as Invalid so a later master key can still open it in change_master_key_with.
    entry = peer_key::Invalid{std::move(material)};
    return std::unexpected(CryptoError::encrypted_data_in_unencrypted_room());
  }
  // The same salt again keeps the key and its replay windows; a new salt starts afresh.
  std::unique_ptr<DecryptionKey> key;
  if (auto* known = std::get_if<peer_key::Encrypted>(&entry)) {
    const auto old_salt = known->material.salt();
    const auto new_salt = material.salt();
    // The key is moved out of the old entry; if decryption fails below, it is discarded with it.
    if (std::ranges::equal(old_salt, new_salt)) key = std::move(known->key);
  }
  if (!key) key = material.derive_peer_key(*master_key_);
  auto n = key->decrypt(data, material.payload_offset(), out, PayloadKind::UserData, true);
  if (!n) {
    entry = peer_key::Invalid{std::move(material)};
    return std::unexpected(n.error());
  }
  // Only successful decryption stores an Encrypted entry, which the message and datagram paths
  // rely on.
  entry = peer_key::Encrypted{std::move(key), std::move(material)};
  return *n;
}

std::expected<std::size_t, CryptoError> Decryption::decrypt_message(
    std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  // Data from peer 0 is always passed through unchanged.
  if (peer_id == 0) return copy_unchanged(data, out);
  PeerKey* const entry = peers_.find(peer_id);
  // Unencrypted messages are accepted only from peers whose user data was also unencrypted.
  if (!has_marker(data)) {
    if (entry != nullptr && std::holds_alternative<peer_key::Unencrypted>(*entry)) {
      return copy_unchanged(data, out);
    }
    return std::unexpected(CryptoError::missing_peer_key());
  }
  if (data.size() == kEnvelopeMarker.size()) return std::unexpected(CryptoError::invalid_format());
  // A message envelope has 2 entries, while a user-data envelope has 3.
  auto envelope = envelope_array(data, 2);
  if (!envelope) return std::unexpected(envelope.error());
  auto* known = entry == nullptr ? nullptr : std::get_if<peer_key::Encrypted>(entry);
  if (known == nullptr) return std::unexpected(CryptoError::missing_peer_key());
  return known->key->decrypt(data, *envelope, out, PayloadKind::Message, true);
}

std::expected<Decryption::DatagramEnvelope, CryptoError> Decryption::find_datagram_envelope(
    std::uint32_t peer_id, std::span<const std::uint8_t> data) {
  // The first byte must be a positive fixint. Types 0 and 2 carry no envelope, and their empty
  // result means "pass unchanged".
  if (data.empty() || data[0] >= 0x80) return std::unexpected(CryptoError::invalid_format());
  if (data[0] == 0 || data[0] == 2) return DatagramEnvelope{};

  std::size_t header_end = 1;
  // Skips the two MessagePack values after the type byte. header_end marks where the envelope may
  // start.
  if (!msgpack::skip_whole(data, header_end, 2)) {
    return std::unexpected(CryptoError::invalid_format());
  }
  std::size_t envelope = header_end;
  // A datagram without the extension is plaintext, accepted only while no master key is set.
  if (!read_extension_header(data, envelope)) {
    if (master_key_) return std::unexpected(CryptoError::unencrypted_data_in_encrypted_room());
    return DatagramEnvelope{};
  }
  PeerKey* const entry = peers_.find(peer_id);
  auto* known = entry == nullptr ? nullptr : std::get_if<peer_key::Encrypted>(entry);
  if (known == nullptr) return std::unexpected(CryptoError::missing_peer_key());
  // The key pointer refers into the peer's entry and stays valid only while that entry is not
  // replaced.
  return DatagramEnvelope{header_end, envelope, known->key.get()};
}

std::expected<std::size_t, CryptoError> Decryption::decrypt_datagram(
    std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  const auto found = find_datagram_envelope(peer_id, data);
  if (!found) return std::unexpected(found.error());
  if (found->key == nullptr) return copy_unchanged(data, out);
  if (out.size() < found->header_end) {
    return std::unexpected(CryptoError::unexpected_end_of_data());
  }
  // The plaintext goes behind room left for the header, and the header is copied in front once
  // decryption succeeded.
  auto n = found->key->decrypt(data, found->envelope, out.subspan(found->header_end),
                               PayloadKind::Datagram, true);
  if (!n) return std::unexpected(n.error());
  std::memcpy(out.data(), data.data(), found->header_end);
  return found->header_end + *n;
}

// Runs for every voice datagram received; flattened, like the seal, so that the envelope's
// lookup comes back in registers rather than through the stack.
[[gnu::flatten]] std::expected<DecryptionKey::Opened, CryptoError>
Decryption::decrypt_datagram_in_place(std::uint32_t peer_id, std::span<std::uint8_t> data) {
  const auto found = find_datagram_envelope(peer_id, data);
  if (!found) return std::unexpected(found.error());
  // {0, size} means the whole buffer is the datagram as received.
  if (found->key == nullptr) return DecryptionKey::Opened{0, data.size()};
  auto opened = found->key->decrypt_in_place(data, found->envelope, PayloadKind::Datagram, true);
  if (!opened) return std::unexpected(opened.error());
  // The header moves up to sit right before the plaintext, over the envelope's head (read
  // and authenticated by now).
  const std::size_t start = opened->offset - found->header_end;
  // memmove because the header's old and new ranges may overlap. For example, header_end 5 and
  // plaintext at offset 40 move the header to bytes 35 through 39.
  std::memmove(data.data() + start, data.data(), found->header_end);
  return DecryptionKey::Opened{start, found->header_end + opened->size};
}

PeerStatus Decryption::get_peer_status(std::uint32_t peer_id) const {
  const PeerKey* const entry = peers_.find(peer_id);
  if (entry == nullptr) return PeerStatus::Unknown;
  if (std::holds_alternative<peer_key::Encrypted>(*entry)) return PeerStatus::Encrypted;
  if (std::holds_alternative<peer_key::Invalid>(*entry)) return PeerStatus::PasswordMismatch;
  // Only an Unencrypted entry is left, which counts as a mismatch once a master key is set.
  return master_key_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
}

std::vector<PeerMaterial> Decryption::materials_for(const std::optional<MasterKey>& master) const {
  std::vector<PeerMaterial> out;
  // When the key would not change, nothing is collected, matching the early return in
  // change_master_key_with.
  if (unchanged(master)) return out;
  peers_.for_each([&](std::uint32_t peer, const PeerKey& entry) {
    // Only peers whose material is currently invalid are collected, with copies of that material.
    if (const auto* invalid = std::get_if<peer_key::Invalid>(&entry)) {
      out.push_back({peer, invalid->material});
    }
  });
  return out;
}

std::vector<PreparedPeer> Decryption::prepare_peers(std::vector<PeerMaterial> materials,
                                                    const std::optional<MasterKey>& master) {
  std::vector<PreparedPeer> out;
  out.reserve(materials.size());
  for (auto& m : materials) {
    // Reads no state of this object, so it can run apart from the peer table.
    auto unpacked = m.material.unpack(master);
    out.push_back({m.peer_id, std::move(m.material), std::move(unpacked)});
  }
  return out;
}

void Decryption::change_master_key_with(std::optional<MasterKey> master, const UserDataSink& sink,
                                        std::vector<PreparedPeer>& prepared) {
  if (unchanged(master)) return;
  master_key_ = std::move(master);
  // Both in the order of the ids: one pass finds each peer's prepared entry.
  auto next = prepared.begin();
  peers_.for_each([&](std::uint32_t peer, PeerKey& entry) {
    if (auto* encrypted = std::get_if<peer_key::Encrypted>(&entry)) {
      // Keys derived from the old master key are dropped. These peers are not reopened in this
      // pass; they stay Invalid until new user data arrives.
      entry = peer_key::Invalid{std::move(encrypted->material)};
    } else if (auto* invalid = std::get_if<peer_key::Invalid>(&entry)) {
      while (next != prepared.end() && next->peer_id < peer) ++next;
      // Prepared for this very user data, or (it changed since, or the change was prepared
      // without this room) opened now.
      auto unpacked = next != prepared.end() && next->peer_id == peer &&
                              next->material.same_as(invalid->material)
                          ? std::move(next->unpacked)
                          : invalid->material.unpack(master_key_);
      // Returning from the lambda skips only this peer and leaves it Invalid.
      if (!unpacked) return;
      entry = peer_key::Encrypted{std::move(unpacked->key), std::move(invalid->material)};
      // The sink receives the user data's plaintext for each peer reopened here.
      sink(peer, unpacked->plaintext);
    }
  });
}

}  // namespace zef::crypto::decryption
