// Small helpers of the room encryption: wiping secrets, drawing random bytes, the fixed-size
// output window the AEAD works in, and a shared immutable byte buffer that wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <vector>
#include <zef/crypto/error.hpp>

namespace zef::crypto::utils {

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not drop.
void wipe(void* p, std::size_t n);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// Fills `out` from the operating system's random source; NoRandomValue when it fails.
[[nodiscard]] std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);

// A fixed-capacity window over a caller's output area: bytes are appended at the current
// length and never beyond the capacity, so sealing never reallocates.
class Buffer {
 public:
  explicit Buffer(std::span<std::uint8_t> area, std::size_t len = 0)
      : start_(area.data()), capacity_(area.size()), len_(len <= area.size() ? len : area.size()) {}

  // Appends `bytes`; UnexpectedEndOfData (and nothing written) when they do not fit.
  [[nodiscard]] std::expected<void, CryptoError> extend_from_slice(
      std::span<const std::uint8_t> bytes) {
    if (bytes.size() > spare()) return std::unexpected(CryptoError::unexpected_end_of_data());
    if (!bytes.empty()) std::memcpy(start_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }
  // Shortens to `n` bytes; `n` must not exceed the length.
  void truncate(std::size_t n) {
    if (n < len_) len_ = n;
  }
  // Marks `n` more bytes as written (after writing them through spare_area()).
  void advance(std::size_t n) { len_ += n; }

  std::span<const std::uint8_t> as_ref() const { return {start_, len_}; }
  std::span<std::uint8_t> as_mut() { return {start_, len_}; }
  std::span<std::uint8_t> spare_area() { return {start_ + len_, capacity_ - len_}; }
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::size_t spare() const { return capacity_ - len_; }

 private:
  std::uint8_t* start_;
  std::size_t capacity_;
  std::size_t len_;
};

// An immutable byte buffer shared by reference counting and wiped when the last holder lets
// go; for key material and the stored user data that carries a peer's salt.
class SecretBytes {
 public:
  SecretBytes() = default;
  static SecretBytes copy_from(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> span() const {
    return storage_ ? std::span<const std::uint8_t>(storage_->bytes)
                    : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return storage_ ? storage_->bytes.size() : 0; }

 private:
  struct Storage {
    std::vector<std::uint8_t> bytes;
    ~Storage() { wipe(bytes); }
  };
  std::shared_ptr<const Storage> storage_;
};

// A growable byte vector that wipes its contents when destroyed; for output areas that may
// hold plaintext or key bytes when an operation fails half way.
class WipedVector {
 public:
  explicit WipedVector(std::size_t size) : bytes_(size) {}
  ~WipedVector() { wipe(bytes_); }
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;

  std::span<std::uint8_t> span() { return bytes_; }
  // Hands the first `n` bytes over to the caller; the object is left empty.
  std::vector<std::uint8_t> release(std::size_t n) {
    if (n < bytes_.size()) wipe(std::span(bytes_).subspan(n));
    bytes_.resize(n);
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zef::crypto::utils
