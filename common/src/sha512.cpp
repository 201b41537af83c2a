/*
 * Computes a one-shot SHA-512 digest of a byte span with Nettle, filling the fixed-size Digest
 * array.
 */
#include <nettle/sha2.h>

#include <ruvo_common/sha512.hpp>

namespace ruvo_common::sha512 {

Digest digest(std::span<const std::uint8_t> data) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data.size(), data.data());
  Digest out;
  sha512_digest(&ctx, out.size(), out.data());
  return out;
}

}  // namespace ruvo_common::sha512
