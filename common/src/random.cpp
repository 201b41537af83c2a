/*
 * Turns kernel randomness from getrandom into bytes, a float in [0, 1] and a UUID string; the
 * MCG31 generator seeds its odd increment and 31-bit state from two draws and then steps without
 * the kernel.
 */
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/random.hpp>

namespace ruvo_common::random {

namespace {

// getrandom needs no file descriptor, so the process-wide source has no state to create or
// tear down: each draw asks the kernel for exactly the bytes it needs.
void draw(std::uint8_t* out, std::size_t size) {
  // getrandom may fill less than asked, so the loop asks again from the first unfilled byte; EINTR
  // retries, and any other error throws Fault with the errno text.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Fault(fmt::format("unable to source randomness: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
}

template <class T>
T read_le(const std::uint8_t* p) {
  // Little-endian: byte i goes to bits 8*i, so {0x01, 0x02} reads as uint16 0x0201.
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

}  // namespace

void fill_bytes(std::span<std::uint8_t> out) { draw(out.data(), out.size()); }

// The result can reach exactly 1.0f: u = 0xFFFFFFFF rounds up to 2^32 as a float.
float f32_from_u32(std::uint32_t u) {
  // The int-to-float conversion rounds to nearest, ties to even; 2^-32 scaling is exact.
  return static_cast<float>(u) * 0x1p-32f;
}

float random_f32() {
  std::uint8_t b[4];
  draw(b, sizeof b);
  return f32_from_u32(read_le<std::uint32_t>(b));
}

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0xB0) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}-{:08X}", read_le<std::uint32_t>(&b[0]),
                     read_le<std::uint16_t>(&b[4]), read_le<std::uint16_t>(&b[6]),
                     read_le<std::uint16_t>(&b[8]), read_le<std::uint16_t>(&b[10]),
                     read_le<std::uint32_t>(&b[12]));
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b;
  draw(b.data(), b.size());
  return uuid_v4_from_bytes(b);
}

}  // namespace ruvo_common::random

namespace ruvo_common::congruent_generators {

MCG31::MCG31() : increment_(1), state_(0) {
  std::uint8_t b1[8];
  std::uint8_t b2[8];
  random::fill_bytes(b1);
  random::fill_bytes(b2);
  std::uint64_t r1 = 0;
  std::uint64_t r2 = 0;
  for (int i = 0; i < 8; ++i) {
    r1 |= std::uint64_t{b1[i]} << (8 * i);
    r2 |= std::uint64_t{b2[i]} << (8 * i);
  }
  // The top 32 bits with the low bit set make the increment odd; shifting the other draw by 33
  // leaves a state below 2^31.
  increment_ = static_cast<std::uint32_t>(r1 >> 32) | 1u;
  state_ = static_cast<std::uint32_t>(r2 >> 33);
}

MCG31 MCG31::from_parts(std::uint32_t increment, std::uint32_t state) {
  return MCG31(increment | 1u, state & 0x7FFFFFFFu);
}

std::optional<std::uint32_t> MCG31::next() {
  // The product wraps modulo 2^32 and the mask keeps 31 bits, so the state stays below 2^31.
  state_ = (state_ * kMultiplier + increment_) & 0x7FFFFFFFu;
  return state_;
}

}  // namespace ruvo_common::congruent_generators
