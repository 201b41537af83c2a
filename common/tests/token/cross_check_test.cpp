// Tokens and access keys checked against independent Ed25519 implementations: Python's
// `cryptography` package and OpenSSL's command line (scripts/setup installs both; the test
// fails without either). Keys and tokens go both ways: signed here and verified there, made
// there and parsed and verified here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>
#include <sstream>

namespace ruvo_common::token {
namespace {

namespace fs = std::filesystem;

// Exit code of a shell command and what it wrote to stdout. -1 marks a popen failure or a child
// that did not exit normally.
struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command) {
  Run r{-1, {}};
  // stderr is discarded, so only the tool's own stdout is collected and parsed.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  // Reads in 4 KiB pieces until end of stream, so output of any length is kept.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-token-XXXXXX").string();
    // mkdtemp replaces the XXXXXX suffix in the buffer in place, which is why a writable copy is
    // passed.
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the directory and every file the checks wrote into it.
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  void write(const std::string& name, std::string_view data) const {
    // Binary mode keeps signature and DER bytes unchanged. An existing file is overwritten, which
    // lets both checks reuse msg and sig.
    std::ofstream(path_ / name, std::ios::binary).write(data.data(), data.size());
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path path_;
};

// Parses the name-value lines printed by the Python script, splitting at the first space. Lines
// without a space are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> key_values(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    if (space != std::string::npos) m[line.substr(0, space)] = line.substr(space + 1);
  }
  return m;
}

std::string url(std::span<const std::uint8_t> bytes) {
  // Token segments and raw keys are compared in URL-safe Base64 without padding, matching the
  // script's b64url.
  return base64::encode(bytes, base64::kUrlSafeNoPad);
}

// The aud of gateway matches the Audience::Gateway required when the Python token is parsed with
// Verify::both.
constexpr std::string_view kClaims = R"({"uid":"user1","rid":"test","aud":"gateway"})";

// Python: reads our access key and token, verifies the token, and makes a key and a token of
// its own (with its own CRC-8, key id fold and Base64).
constexpr std::string_view kPythonScript = R"PY(
import base64, hashlib, os, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
from cryptography.exceptions import InvalidSignature

def b64url(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64url(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def raw_pub(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def key_id(pub):
    d = hashlib.sha512(pub).digest()
    fold = bytes(d[i] ^ d[i+8] ^ d[i+16] ^ d[i+24] ^ d[i+32] ^ d[i+40] ^ d[i+48] ^ d[i+56] for i in range(8))
    return base64.b64encode(b"\x01" + fold).decode()
def crc8(data):
    r = 0xFF
    for b in data:
        r ^= b
        for _ in range(8):
            r = ((r << 1) ^ 0x31) & 0xFF if r & 0x80 else (r << 1) & 0xFF
    return r
def verify(pub, token):
    signing_input, _, sig = token.rpartition(".")
    try:
        Ed25519PrivateKey  # noqa
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        Ed25519PublicKey.from_public_bytes(pub).verify(unb64url(sig), signing_input.encode())
        return "ok"
    except InvalidSignature:
        return "fail"

access_key, token, tampered = sys.argv[1], sys.argv[2], sys.argv[3]
raw = base64.b64decode(access_key, validate=True)
priv = Ed25519PrivateKey.from_private_bytes(raw[1:33])
pub = raw_pub(priv)
print("pub", b64url(pub))
print("kid", key_id(pub))
print("verify", verify(pub, token))
print("tampered", verify(pub, tampered))

rnd = os.urandom(31)
own_key = base64.b64encode(b"\x01" + rnd + bytes([crc8(rnd)])).decode()
own_priv = Ed25519PrivateKey.from_private_bytes(rnd + bytes([crc8(rnd)]))
own_kid = key_id(raw_pub(own_priv))
header = b64url(('{"alg":"EdDSA","kid":"%s"}' % own_kid).encode())
claims = b64url(sys.argv[4].encode())
signing_input = header + "." + claims
print("own_key", own_key)
print("own_kid", own_kid)
print("own_pub", b64url(raw_pub(own_priv)))
print("own_token", signing_input + "." + b64url(own_priv.sign(signing_input.encode())))
)PY";

void check_with_python(const TempDir& dir, const AccessKey& key, const std::string& access_key,
                       const std::string& token, const std::string& tampered) {
  // Arguments are wrapped in single quotes for the shell; standard Base64 and these claims contain
  // no quote character.
  dir.write("check.py", kPythonScript);
  Run r = run("/usr/bin/python3 " + (dir / "check.py").string() + " '" + access_key + "' '" +
              token + "' '" + tampered + "' '" + std::string(kClaims) + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  auto m = key_values(r.out);
  // Python derives the public key and key id from bytes 1 to 32 of our access key. These values
  // match only if both sides agree on the seed, the SHA-512 fold and the Base64 layout.
  EXPECT_EQ(m["pub"], url(key.key_pair().public_key()));
  EXPECT_EQ(m["kid"], key.key_id());
  EXPECT_EQ(m["verify"], "ok");
  EXPECT_EQ(m["tampered"], "fail");

  // In the reverse direction, Python's key, built with its own CRC-8, must pass our parse and give
  // the same key id and public key.
  auto own = AccessKey::parse(m["own_key"]);
  ASSERT_TRUE(own) << m["own_key"] << ": " << own.error().text();
  EXPECT_EQ(own->key_id(), m["own_kid"]);
  EXPECT_EQ(url(own->key_pair().public_key()), m["own_pub"]);
  // The key map ties the key id in the token header to the public key used to check the signature.
  const KeyMap keys{{own->key_id(), own->key_pair().public_key()}};
  auto parsed = Token::parse(m["own_token"], Verify::both(Audience::Gateway, false, {}, keys));
  ASSERT_TRUE(parsed) << m["own_token"] << ": " << parsed.error().text();
  EXPECT_EQ(parsed->claims().uid, "user1");
  // Ours and theirs sign deterministically (RFC 8032): the same key gives the same token.
  EXPECT_EQ(Token::sign(own->key_id(), &own->key_pair(), kClaims), m["own_token"]);
}

// Wraps DER bytes in PEM armour, with the whole Base64 body on one line between the BEGIN and END
// lines.
std::string hex_der_to_pem(std::string_view label, std::span<const std::uint8_t> der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + base64::encode(der, base64::kStandard) +
         "\n-----END " + std::string(label) + "-----\n";
}

void check_with_openssl(const TempDir& dir, const AccessKey& key, const std::string& access_key,
                        const std::string& token, const std::string& tampered) {
  auto raw = *base64::decode(access_key, base64::kStandard);
  // PKCS #8 and SubjectPublicKeyInfo wrappers of a raw Ed25519 seed and public key.
  std::vector<std::uint8_t> pkcs8{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The 32-byte seed is bytes 1 to 32 of the access key: the 31 random bytes followed by the check
  // byte, the same slice the Python script uses.
  pkcs8.insert(pkcs8.end(), raw.begin() + 1, raw.begin() + 33);
  std::vector<std::uint8_t> spki{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  spki.insert(spki.end(), key.key_pair().public_key().begin(), key.key_pair().public_key().end());
  dir.write("key.pem", hex_der_to_pem("PRIVATE KEY", pkcs8));
  dir.write("pub.pem", hex_der_to_pem("PUBLIC KEY", spki));

  // OpenSSL derives the same public key from the seed.
  Run pub = run("openssl pkey -in " + (dir / "key.pem").string() + " -pubout -outform DER");
  ASSERT_EQ(pub.status, 0);
  ASSERT_GE(pub.out.size(), 32u);
  EXPECT_EQ(pub.out.substr(pub.out.size() - 32),
            std::string(key.key_pair().public_key().begin(), key.key_pair().public_key().end()));

  auto verify = [&](const std::string& t) {
    // The signature is the part after the last dot, and the signed message is everything before
    // it: the header and claims with their dot.
    std::size_t dot = t.rfind('.');
    dir.write("msg", t.substr(0, dot));
    auto sig = *base64::decode(t.substr(dot + 1), base64::kUrlSafeNoPad);
    dir.write("sig", std::string(sig.begin(), sig.end()));
    // -rawin makes openssl verify over the message itself, as Ed25519 requires, and exit status 0
    // means the signature verified.
    return run("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() +
               " -rawin -in " + (dir / "msg").string() + " -sigfile " + (dir / "sig").string())
               .status == 0;
  };
  EXPECT_TRUE(verify(token));
  EXPECT_FALSE(verify(tampered));

  // A token signed by OpenSSL over our header and claims parses and verifies here.
  std::string signing_input =
      base64::encode(Header{Algorithm::EdDSA, key.key_id()}.to_json(), base64::kUrlSafeNoPad) +
      "." + base64::encode(kClaims, base64::kUrlSafeNoPad);
  dir.write("msg", signing_input);
  Run sign = run("openssl pkeyutl -sign -inkey " + (dir / "key.pem").string() + " -rawin -in " +
                 (dir / "msg").string() + " -out " + (dir / "sig").string());
  ASSERT_EQ(sign.status, 0);
  std::string sig = dir.read("sig");
  std::string theirs =
      signing_input + "." + base64::encode(std::string_view(sig), base64::kUrlSafeNoPad);
  const KeyMap keys{{key.key_id(), key.key_pair().public_key()}};
  auto parsed = Token::parse(theirs, Verify::signature(false, keys));
  EXPECT_TRUE(parsed) << theirs << ": " << parsed.error().text();
  // Ed25519 signatures are deterministic, so openssl's token equals ours byte for byte only if our
  // header JSON and encodings match as well.
  EXPECT_EQ(theirs, token);
}

TEST(TokenCrossCheck, AgreesWithIndependentImplementations) {
  const std::string setup = ": scripts/setup installs what the tests need";
  // Missing tools fail the test, with a hint, instead of skipping it.
  ASSERT_EQ(
      run("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.asymmetric.ed25519'").status,
      0)
      << "/usr/bin/python3 with the cryptography package (Debian package python3-cryptography) "
         "is not installed"
      << setup;
  ASSERT_EQ(run("openssl version").status, 0) << "openssl is not installed" << setup;
  const std::string access_key = AccessKey::create();
  auto key = AccessKey::parse(access_key);
  ASSERT_TRUE(key);
  // Each run signs with a freshly created key, so new key material is checked every time.
  const std::string token = Token::sign(key->key_id(), &key->key_pair(), kClaims);
  std::string tampered = token;
  // The flipped character lies inside the claims segment while the signature stays unchanged, so
  // only signature verification can detect the change.
  tampered[tampered.find('.') + 3] ^= 1;  // still Base64, now other claims
  // One directory serves both checks and is removed when the test ends.
  TempDir dir;
  check_with_python(dir, *key, access_key, token, tampered);
  check_with_openssl(dir, *key, access_key, token, tampered);
}

}  // namespace
}  // namespace ruvo_common::token
