// Access-token signing and verification per second (Google Benchmark reports items/s), with
// reading alone as the baseline cost of taking a token apart.
#include <benchmark/benchmark.h>

#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>

namespace {

using namespace ruvo_common::token;

constexpr std::string_view kClaims =
    R"({"uid":"user1","rid":"test","aud":["sfu","gateway"],"adr":"voice.example.com:4433","exp":8000000000})";

// Built on the first call and kept as a function-local static, so key creation and parsing run
// once and stay outside every timed loop.
const AccessKey& key() {
  static const AccessKey k = *AccessKey::parse(AccessKey::create());
  return k;
}

void BM_TokenSign(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Token::sign(key().key_id(), &key().key_pair(), kClaims);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenSign);

void BM_TokenParseAndVerifySignature(benchmark::State& state) {
  // Signed once before the loop, so only parsing and signature checking are timed.
  const std::string token = Token::sign(key().key_id(), &key().key_pair(), kClaims);
  // The map holds only this key's public half under its key id.
  const KeyMap keys{{key().key_id(), key().key_pair().public_key()}};
  const Verify verify = Verify::both(Audience::Sfu, false, {}, keys);
  for (auto _ : state) {
    auto t = Token::parse(token, verify);
    // A token that fails to verify stops the run with its error instead of timing the failure
    // path.
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenParseAndVerifySignature);

void BM_TokenParseOnly(benchmark::State& state) {
  const std::string token = Token::sign(key().key_id(), &key().key_pair(), kClaims);
  for (auto _ : state) {
    // With Verify::none() no signature is checked, so this run's cost subtracted from the one
    // above leaves what verification adds.
    auto t = Token::parse(token, Verify::none());
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenParseOnly);

void BM_AccessKeyParse(benchmark::State& state) {
  // Created once, so the loop times parsing alone.
  const std::string text = AccessKey::create();
  for (auto _ : state) {
    auto k = AccessKey::parse(text);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessKeyParse);

}  // namespace

BENCHMARK_MAIN();
