// Room encryption per 160-byte voice datagram: sealing and opening through the cipher against
// bare Nettle AES-256-GCM on the same bytes (same key size, nonce and additional data) in the
// same run, and the cost of the two key derivations. Prints the ratios (target: at most 1.2).
#include <benchmark/benchmark.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <zef/crypto/cipher_state.hpp>

namespace {

using namespace zef::crypto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kContent = 160;

struct NoRoom {
  std::expected<void, CryptoError> set_user_data(std::uint32_t, std::span<const std::uint8_t>) {
    return {};
  }
  void resend_user_data() {}
};

const MasterKey& master() {
  static const MasterKey key = MasterKey::generate(std::string_view("benchmark password"));
  return key;
}

// A kind-1 datagram (peer 5, one position) with 160 content bytes, session prefix 0.
Bytes voice_datagram() {
  Bytes d = {0x00, 0x01, 0x05, 0x91, 0x94, 0x00, 0x10, 0x20, 0x30};
  for (std::size_t i = 0; i < kContent; ++i) d.push_back(static_cast<std::uint8_t>(i * 7));
  return d;
}

void BM_BareGcmSeal(benchmark::State& state) {
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, master().bytes().data());
  const Bytes aad(22, 0x11);  // header, extension header, counter and bin header
  Bytes buf(kContent + 16, 0x42);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    const Nonce nonce = make_nonce(++counter, PayloadKind::Datagram);
    gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&ctx, aad.size(), aad.data());
    gcm_aes256_encrypt(&ctx, kContent, buf.data(), buf.data());
    gcm_aes256_digest(&ctx, 16, buf.data() + kContent);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGcmSeal);

void BM_BareGcmOpen(benchmark::State& state) {
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, master().bytes().data());
  const Bytes aad(22, 0x11);
  Bytes sealed(kContent + 16, 0x42);
  const Nonce nonce = make_nonce(1, PayloadKind::Datagram);
  gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
  gcm_aes256_update(&ctx, aad.size(), aad.data());
  gcm_aes256_encrypt(&ctx, kContent, sealed.data(), sealed.data());
  gcm_aes256_digest(&ctx, 16, sealed.data() + kContent);
  Bytes out(kContent);
  for (auto _ : state) {
    gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&ctx, aad.size(), aad.data());
    gcm_aes256_decrypt(&ctx, kContent, out.data(), sealed.data());
    std::uint8_t tag[16];
    gcm_aes256_digest(&ctx, 16, tag);
    if (!memeql_sec(tag, sealed.data() + kContent, 16)) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGcmOpen);

// What VeskRoom.send_datagram pays: prefix rule, header walk, one output allocation, seal,
// rotation check.
void BM_CipherSealDatagram(benchmark::State& state) {
  CipherState<NoRoom> cipher(*CipherImpl<NoRoom>::create(NoRoom{}, master()));
  const Bytes datagram = voice_datagram();
  for (auto _ : state) {
    auto out = cipher.encrypt_datagram(datagram);
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
    // Stay under the rotation limit, which a real sender reaches only after hours.
    if (cipher.cipher.rotation_pending) {
      state.PauseTiming();
      (void)cipher.outgoing_user_data({});
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CipherSealDatagram);

// What the room's receive path pays: prefix rule, header walk, extension header, one output
// allocation, open, replay window. Datagrams are sealed ahead in batches, each opened once.
void BM_CipherOpenDatagram(benchmark::State& state) {
  constexpr std::size_t kBatch = 1 << 16;
  CipherState<NoRoom> sender(*CipherImpl<NoRoom>::create(NoRoom{}, master()));
  std::vector<Bytes> sealed;
  std::optional<CipherState<NoRoom>> receiver;
  std::size_t next = kBatch;
  const Bytes datagram = voice_datagram();
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      sender = CipherState<NoRoom>(*CipherImpl<NoRoom>::create(NoRoom{}, master()));
      receiver.emplace(*CipherImpl<NoRoom>::create(NoRoom{}, master()));
      (void)receiver->incoming_user_data(9, *sender.outgoing_user_data({}));
      sealed.clear();
      for (std::size_t i = 0; i < kBatch; ++i) sealed.push_back(*sender.encrypt_datagram(datagram));
      next = 0;
      state.ResumeTiming();
    }
    auto out = receiver->decrypt_datagram(9, sealed[next++]);
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CipherOpenDatagram);

void BM_MasterKeyGenerate(benchmark::State& state) {
  for (auto _ : state) {
    auto key = MasterKey::generate(std::string_view("secret"));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_MasterKeyGenerate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PeerKeyDerive(benchmark::State& state) {
  const std::array<std::uint8_t, 32> salt{};
  for (auto _ : state) {
    auto key = MasterKey::derive_peer_key(master(), salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PeerKeyDerive)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* bare, const char* what) {
    const double a = reporter.times[ours], b = reporter.times[bare];
    if (a > 0 && b > 0) std::printf("%s: %.3fx (target <= 1.2)\n", what, a / b);
  };
  ratio("BM_CipherSealDatagram", "BM_BareGcmSeal", "seal per 160-byte datagram / bare AES-256-GCM");
  ratio("BM_CipherOpenDatagram", "BM_BareGcmOpen", "open per 160-byte datagram / bare AES-256-GCM");
  const double generate = reporter.times["BM_MasterKeyGenerate/iterations:5"];
  if (generate > 0) std::printf("master key (600000 rounds): %.1f ms\n", generate);
  benchmark::Shutdown();
  return 0;
}
