// Token and access-key parsing: any text either reads or fails with one of the token errors;
// a token that reads without checks keeps its text; checking against a key never crashes
// (signatures of any length included).
#include <cstdint>
#include <cstdlib>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>
#include <string>

using namespace ruvo_common::token;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static const AccessKey key = *AccessKey::parse("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACj");
  static const KeyMap keys{{key.key_id(), key.key_pair().public_key()}};
  const auto now = *ruvo_common::time::UtcDateTime::from_timestamp(1'700'000'000);

  auto plain = Token::parse(text, Verify::none());
  if (plain && plain->text() != text) std::abort();
  auto both = Token::parse(text, Verify::both(Audience::Sfu, true, {}, keys), now);
  if (both && !plain) std::abort();  // checking more never accepts more
  if (both) (void)both->claims().is_similar(plain->claims());

  auto access_key = AccessKey::parse(text);
  if (access_key && access_key->key_id().size() != 12) std::abort();
  // Claims alone, for texts that are JSON rather than tokens.
  if (auto claims = Claims::from_json(text)) {
    (void)claims->uri();
    (void)claims->verify({}, Audience::Gateway, now);
  }
  return 0;
}
