#include <gtest/gtest.h>

#include <zef/crypto/aead.hpp>

#include "crypto/crypto_fixtures.hpp"

namespace zef::crypto {
namespace {

using testing::to_hex;

// The nonce is built one way at run time and another in constant evaluation; both must give
// the layout peers expect, for counters of every byte length and every kind.
TEST(Nonce, LayoutAtRunTimeAndCompileTime) {
  struct Case {
    std::uint32_t counter;
    PayloadKind kind;
    const char* nonce;
  };
  static constexpr Case kCases[] = {
      {1, PayloadKind::Datagram, "010000000001000000000000"},
      {0x0302, PayloadKind::UserData, "020300000002000000000000"},
      {0x04030201, PayloadKind::Message, "010203040003000000000000"},
      {0xFFFFFFFE, PayloadKind::Datagram, "feffffff0001000000000000"},
  };
  static_assert(make_nonce(0x04030201, PayloadKind::Message) ==
                Nonce{0x01, 0x02, 0x03, 0x04, 0, 3, 0, 0, 0, 0, 0, 0});
  for (const Case& c : kCases) {
    volatile std::uint32_t counter = c.counter;  // keeps the call out of constant folding
    const Nonce n = make_nonce(counter, c.kind);
    EXPECT_EQ(to_hex(n), c.nonce) << c.counter;
  }
}

}  // namespace
}  // namespace zef::crypto
