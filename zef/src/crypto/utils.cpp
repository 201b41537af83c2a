/*
 * Helpers for clearing secret memory, filling buffers from the kernel's random source, and copying
 * bytes into shared secret storage.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <zef/crypto/utils.hpp>

namespace zef::crypto::utils {

void wipe(void* p, std::size_t n) {
  // A null pointer or zero length is skipped.
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

[[nodiscard]] std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom can return fewer bytes than asked or be interrupted, so the loop retries until the
    // buffer is full.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // On failure, the partly filled buffer is cleared.
      wipe(out);
      return std::unexpected(CryptoError::no_random_value());
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

SecretBytes SecretBytes::copy_from(std::span<const std::uint8_t> bytes) {
  SecretBytes s;
  auto storage = std::make_shared<Storage>();
  storage->bytes.assign(bytes.begin(), bytes.end());
  s.storage_ = std::move(storage);
  return s;
}

}  // namespace zef::crypto::utils
