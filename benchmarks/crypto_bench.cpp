// Room encryption per 160-byte voice datagram: sealing and opening as the room runs them against
// bare Nettle AES-256-GCM on the same bytes (same key size, nonce and additional data) in the
// same run, and the cost of the two key derivations. Prints the ratios (target: at most 1.2):
// of the medians of the repetitions, and of their fastest runs.
//
//   taskset -c 6 build/benchmarks/crypto_bench --benchmark_filter='Bare|Room|InPlace'
//       --benchmark_repetitions=20 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ruvo_client_lib/room/media.hpp>
#include <string>
#include <string_view>
#include <vector>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/rpc_filter.hpp>

#include "median_reporter.hpp"

namespace {

using namespace zef::crypto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kContent = 160;

struct NoRoom {
  [[nodiscard]] std::expected<void, CryptoError> set_user_data(std::uint32_t,
                                                               std::span<const std::uint8_t>) {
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

// The cipher's own share: the same seal into an output area the caller reuses, without the
// session prefix and without the per-datagram allocation.
void BM_EncryptionSealDatagramInPlace(benchmark::State& state) {
  Encryption encryption = *Encryption::create(master());
  const Bytes datagram = voice_datagram();
  const std::span<const std::uint8_t> body = std::span(datagram).subspan(1);
  Bytes out(datagram.size() + kDatagramOverhead);
  for (auto _ : state) {
    auto n = encryption.encrypt_datagram(body, out);
    if (!n) state.SkipWithError(n.error().text().c_str());
    benchmark::DoNotOptimize(out.data());
    if (encryption.own_key()->total_packets() >= kRotationPackets - 1) {
      state.PauseTiming();
      encryption = *Encryption::create(master());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptionSealDatagramInPlace);

// kBatch voice datagrams sealed by one sender, each opened once per run of the batch.
constexpr std::size_t kBatch = 2048;  // about 400 KB: in cache, as a just-received datagram is
struct SealedBatch {
  std::vector<Bytes> datagrams;
  Bytes user_data;                           // the sender's, carrying its salt
  std::array<std::uint8_t, kKeySize> key{};  // the sender key, for the bare baseline
};
const SealedBatch& sealed_batch() {
  static const SealedBatch batch = [] {
    SealedBatch b;
    CipherState<NoRoom> sender(*CipherImpl<NoRoom>::create(NoRoom{}, master()));
    b.user_data = *sender.outgoing_user_data({});
    pbkdf2_sha256(master().bytes(), sender.cipher.encryption.own_key()->salt(), kPeerKeyIterations,
                  b.key);
    // Sealed behind the plain session prefix, as the room's hook seals a body.
    const Bytes plain = voice_datagram();
    for (std::size_t i = 0; i < kBatch; ++i) {
      Bytes d(plain.size() + kDatagramOverhead);
      d[0] = plain[0];
      const auto n = sender.seal_datagram(0, std::span(plain).subspan(1), std::span(d).subspan(1));
      d.resize(1 + *n);
      b.datagrams.push_back(std::move(d));
    }
    return b;
  }();
  return batch;
}

// Bare GCM over the same sealed datagrams: nonce from the counter, the bytes before the
// ciphertext as additional data, decrypt, tag check. Timed per batch.
void BM_BareGcmOpen(benchmark::State& state) {
  const SealedBatch& batch = sealed_batch();
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, batch.key.data());
  Bytes out(kContent);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& d : batch.datagrams) {
      const std::size_t aad = d.size() - kContent - 16;
      // The counter sits behind prefix, kind, header and extension header (17 bytes).
      const std::uint32_t counter = d[17] < 0x80    ? d[17]
                                    : d[17] == 0xCC ? d[18]
                                                    : (std::uint32_t{d[18]} << 8) | d[19];
      const Nonce nonce = make_nonce(counter, PayloadKind::Datagram);
      gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
      gcm_aes256_update(&ctx, aad - 1, d.data() + 1);  // from the kind byte on
      gcm_aes256_decrypt(&ctx, kContent, out.data(), d.data() + aad);
      std::uint8_t tag[16];
      gcm_aes256_digest(&ctx, 16, tag);
      if (!memeql_sec(tag, d.data() + aad + kContent, 16)) state.SkipWithError("tag");
      benchmark::DoNotOptimize(out.data());
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The room's hook over a cipher state of its own, as a room in an encrypted room holds it.
std::shared_ptr<CryptoRpcFilter<NoRoom>> room_hook() {
  return std::make_shared<CryptoRpcFilter<NoRoom>>(std::make_shared<SharedCipherState<NoRoom>>(
      CipherState<NoRoom>(*CipherImpl<NoRoom>::create(NoRoom{}, master()))));
}

// What the room runs per voice datagram on Room::send_datagram once the media path has read
// the header: the wire buffer with the session prefix, the seal through the room's hook under
// the cipher's lock, and the buffer handed over as shared bytes. Argument 0: the sender is
// already the own peer id, the hook reads the caller's bytes; 1: the encoder's sender 0, the
// stamped body is written into the buffer first.
void BM_RoomSealDatagram(benchmark::State& state) {
  auto hook = room_hook();
  ruvo_client_lib::room::MediaPath path(hook);
  Bytes datagram = voice_datagram();
  if (state.range(0) == 1) datagram[2] = 0x00;
  const auto prepared =
      ruvo_client_lib::room::MediaPath::prepare(datagram, ruvo_common::api::PeerId(5));
  if (!prepared) state.SkipWithError("datagram not prepared");
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto wire = path.seal_and_frame(*prepared, ruvo_common::VarInt());
    if (!wire) state.SkipWithError(wire.error().text().c_str());
    benchmark::DoNotOptimize(wire);
    // Stay under the rotation limit, which a real sender reaches only after hours; looked at
    // now and then, since that takes the lock once more.
    if (++n % 65536 == 0) {
      state.PauseTiming();
      if ((*hook->state()->lock())->cipher.rotation_pending) (void)hook->outgoing_user_data({});
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoomSealDatagram)->Arg(0)->Arg(1);

// What the room's receive path pays for opening: the hook under the cipher's lock (header
// walk, extension header, open, replay window) on the body behind the session prefix.
// Argument 0: the body handed over by moves, as the room's receive path does from the
// connection on, so nothing else holds it and it is opened where it lies; 1: held elsewhere
// too, so the opened body gets an allocation of its own (made and freed in the timed part).
// A fresh receiver and fresh copies of the received datagrams per batch, outside the timed
// part; so is freeing a received datagram, which every receiver pays.
void BM_RoomOpenDatagram(benchmark::State& state) {
  const SealedBatch& batch = sealed_batch();
  const bool handed_over = state.range(0) == 0;
  std::vector<ruvo_common::Bytes> bodies;
  std::vector<ruvo_common::Bytes> held;
  std::vector<ruvo_common::Bytes> opened;
  bodies.reserve(batch.datagrams.size());
  opened.reserve(batch.datagrams.size());
  for (auto _ : state) {
    bodies.clear();
    opened.clear();
    for (const Bytes& d : batch.datagrams) {
      bodies.push_back(ruvo_common::Bytes::copy_from(std::span(d).subspan(1)));
    }
    if (!handed_over) held = bodies;
    auto receiver = room_hook();
    (void)receiver->incoming_user_data(ruvo_common::api::PeerId(9),
                                       ruvo_common::Bytes::copy_from(batch.user_data));
    const auto start = std::chrono::steady_clock::now();
    for (auto& body : bodies) {
      auto out = receiver->open_datagram(ruvo_common::api::PeerId(9), std::move(body));
      if (!out) state.SkipWithError(out.error().c_str());
      if (handed_over) opened.push_back(std::move(*out));
      benchmark::DoNotOptimize(out);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The cipher's own share of opening: into an output area the caller reuses.
void BM_DecryptionOpenDatagramInPlace(benchmark::State& state) {
  const SealedBatch& batch = sealed_batch();
  Bytes out(512);
  for (auto _ : state) {
    Decryption decryption(master());
    (void)decryption.decrypt_user_data(9, batch.user_data, out);
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& d : batch.datagrams) {
      auto n = decryption.decrypt_datagram(9, std::span(d).subspan(1), out);
      if (!n) state.SkipWithError(n.error().text().c_str());
      benchmark::DoNotOptimize(out.data());
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareGcmOpen)->UseManualTime();
BENCHMARK(BM_DecryptionOpenDatagramInPlace)->UseManualTime();
BENCHMARK(BM_RoomOpenDatagram)->Arg(0)->Arg(1)->UseManualTime();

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

}  // namespace

// Repetitions are interleaved unless asked otherwise: on a shared machine the speed of a core
// drifts over seconds, and each ratio should compare runs made under the same conditions.
int main(int argc, char** argv) {
  vesk_bench::MedianReporter reporter;
  std::vector<char*> args{argv[0]};
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool asked = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    asked = asked || arg.starts_with("--benchmark_enable_random_interleaving");
    if (arg == "--benchmark_report_aggregates_only=true" ||
        arg == "--benchmark_display_aggregates_only=true") {
      reporter.show_aggregates_only();  // every repetition still reaches the ratios
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!asked) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Per item: CPU time for the benchmarks timed per datagram, the wall time of a batch for the
  // opens (the same batch on both sides). Printed for the medians of the repetitions and for
  // their fastest runs.
  auto ratio = [&](const char* ours, const char* bare, const char* counter, const char* what) {
    const auto a = reporter.median(ours, counter), b = reporter.median(bare, counter);
    if (!a || !b || *b <= 0) return;
    std::printf("%s: %.3fx", what, *a / *b);
    const auto fa = reporter.fastest(ours, counter), fb = reporter.fastest(bare, counter);
    if (fa && fb && *fb > 0) std::printf(", fastest runs %.3fx", *fa / *fb);
    std::printf(" (target <= 1.2)\n");
  };
  ratio("BM_RoomSealDatagram/0", "BM_BareGcmSeal", "cpu_time",
        "room's seal per 160-byte datagram (media path's buffer included) / bare AES-256-GCM");
  ratio("BM_RoomSealDatagram/1", "BM_BareGcmSeal", "cpu_time", "  with the own peer id stamped");
  ratio("BM_EncryptionSealDatagramInPlace", "BM_BareGcmSeal", "cpu_time",
        "  the seal alone, into a reused area");
  ratio("BM_RoomOpenDatagram/0", "BM_BareGcmOpen", "real_time",
        "room's open per 160-byte datagram / bare AES-256-GCM");
  ratio("BM_RoomOpenDatagram/1", "BM_BareGcmOpen", "real_time",
        "  a body held elsewhere too (opened into an allocation)");
  ratio("BM_DecryptionOpenDatagramInPlace", "BM_BareGcmOpen", "real_time",
        "  the open alone, into a reused area");
  if (auto generate = reporter.median("BM_MasterKeyGenerate", "cpu_time")) {
    std::printf("master key (600000 rounds): %.1f ms\n", *generate);
  }
  benchmark::Shutdown();
  return 0;
}
