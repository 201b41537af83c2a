// The room client's media path, receive paths and join: a voice datagram from send_datagram's
// steps on a sender (header, stamp, seal, frame) through a receiver's (split, open, parse,
// channel mask) to its downstream callback, in one process, plain and through a real cipher;
// a voice datagram from the session through the worker to the downstream callback, beside
// parsing the datagram alone; a room event through the room filter to the callback, beside decoding
// its MessagePack alone; and, against vesk-test-server in room mode, the time from creating a room
// to its "joined" status beside a bare session opening to the same server. Prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/media.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/datagram/framing.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/token/token.hpp>
#include <vector>
#include <zef/crypto/cipher_state.hpp>
#include <zef/crypto/rpc_filter.hpp>

#include "../testing/voice_server/fixture/vesk_testing/test_server.hpp"
#include "run_coroutine.hpp"
#include "sample_stats.hpp"

namespace {

namespace room_api = ruvo_common::api::ruvo::room;
namespace datagram = ruvo_common::datagram;
namespace msgpack = ruvo_common::msgpack;
using namespace ruvo_client_lib;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;

struct Results {
  double parse_ns = 0, media_ns = 0, decode_ns = 0, event_ns = 0;
  double send_ns[2] = {0, 0};  // plain, sealed
  std::vector<double> join_ms, open_ms;
} results;

using vesk_bench::median;

// A room whose task never runs: its state and downstream are there for the receive paths.
struct IdleRoom {
  asio::io_context io;
  std::shared_ptr<connection_pool::ConnectionPool> pool =
      connection_pool::ConnectionPool::create(io.get_executor());
  std::atomic<std::uint64_t> delivered{0};
  std::shared_ptr<room::Room> room;
  explicit IdleRoom(std::shared_ptr<room::RpcFilter> cipher = std::make_shared<room::NoFilter>()) {
    room_api::HelloRoom hello;
    hello.token = "t";
    hello.positions = {ruvo_common::position::Position::from_f32(
        *ruvo_common::channel::Channel::from_number(1), 0.5f, 0.0f, 0.0f)};
    room = room::Room::create(pool, std::nullopt, hello, std::move(cipher),
                              Downstream([this](DownstreamMessage) { ++delivered; }));
  }
};

// The end-to-end encryption as the Python module plugs it into a room: the cipher's own hook
// over a zef cipher state (no room behind the cipher's callbacks here).
struct NoRoom {
  [[nodiscard]] std::expected<void, zef::crypto::CryptoError> set_user_data(
      std::uint32_t, std::span<const std::uint8_t>) {
    return {};
  }
  void resend_user_data() {}
};
using SharedState = zef::crypto::SharedCipherState<NoRoom>;
using SealingHook = zef::crypto::CryptoRpcFilter<NoRoom>;

const zef::crypto::MasterKey& master_key() {
  static const auto key = zef::crypto::MasterKey::generate(std::string_view("bench password"));
  return key;
}

std::shared_ptr<SharedState> cipher_state() {
  return std::make_shared<SharedState>(zef::crypto::CipherState<NoRoom>(
      *zef::crypto::CipherImpl<NoRoom>::create(NoRoom{}, master_key())));
}

Bytes voice_datagram(std::uint32_t sender = 7) {
  datagram::MediaHeader header{
      ruvo_common::api::PeerId(sender),
      {ruvo_common::position::Position::from_f32(*ruvo_common::channel::Channel::from_number(1),
                                                 1.0f, 0.0f, 0.0f)}};
  datagram::audio::AudioContent audio;
  audio.sequence_number = 1;
  audio.timestamp = 1800;
  audio.payload = Bytes::from_vector(std::vector<std::uint8_t>(80, 0x55));  // a 32 kbit/s frame
  std::vector<std::uint8_t> out{0x00};
  (void)datagram::Datagram::make_audio(header, audio).serialize(out);
  return Bytes::from_vector(std::move(out));
}

Bytes event_frame() {
  auto value = msgpack::Value::map(
      {{msgpack::Value::string("PeerChanged"),
        msgpack::Value::map({{msgpack::Value::string("peer_id"), msgpack::Value::integer(12)},
                             {msgpack::Value::string("user_data"),
                              msgpack::Value::binary({0x82, 0xA4, 'n', 'a', 'm', 'e', 0xA3, 'b',
                                                      'o', 'b', 0xA3, 'm', 'i', 'c', 0xC3})}})}});
  return Bytes::from_vector(msgpack::encode_value(value));
}

template <class F>
void timed(benchmark::State& state, double& out_ns, F&& body) {
  const auto start = Clock::now();
  for (auto _ : state) body();
  const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  out_ns = elapsed / std::max<double>(1, static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DatagramParseBaseline(benchmark::State& state) {
  const Bytes d = voice_datagram();
  timed(state, results.parse_ns, [&] {
    auto parsed = datagram::Datagram::parse(datagram::split(d)->body);
    benchmark::DoNotOptimize(parsed);
  });
}

void BM_MediaToDownstream(benchmark::State& state) {
  IdleRoom r;
  const Bytes d = voice_datagram();
  timed(state, results.media_ns, [&] {
    auto error = room::receive_datagram(r.room, d);
    benchmark::DoNotOptimize(error);
  });
}

// The whole C++ path of one voice datagram, minus the network: what Room::send_datagram does on
// the sender (header read once, sender stamped, sealed, framed) and what the worker does on
// the receiver (split, opened, parsed once, channel mask) up to the downstream callback.
// Argument: 0 plain, 1 through the cipher (AES-256-GCM).
void BM_SendToDownstream(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  std::shared_ptr<room::RpcFilter> send_hook = std::make_shared<room::NoFilter>();
  std::shared_ptr<room::RpcFilter> receive_hook = std::make_shared<room::NoFilter>();
  if (sealed) {
    auto sender = cipher_state();
    auto receiver = cipher_state();
    // The receiver learns the sender's key from its user data, as in a room.
    auto user_data = (*sender->lock())->outgoing_user_data({});
    (void)(*receiver->lock())->incoming_user_data(7, *user_data);
    send_hook = std::make_shared<SealingHook>(sender);
    receive_hook = std::make_shared<SealingHook>(receiver);
  }
  room::MediaPath out(send_hook);
  IdleRoom r(receive_hook);
  // As the encoder writes it for an application that leaves the sender to the room: sender 0.
  const Bytes given = voice_datagram(0);
  timed(state, results.send_ns[sealed ? 1 : 0], [&] {
    auto prepared = room::MediaPath::prepare(given, ruvo_common::api::PeerId(7));
    auto wire = out.seal_and_frame(*prepared, ruvo_common::VarInt());
    // Handed over as the receiver's connection hands over the copy it read off the socket.
    auto error = room::receive_datagram(r.room, std::move(*wire));
    benchmark::DoNotOptimize(error);
  });
  if (r.delivered != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a datagram was not delivered");
  }
}

void BM_EventDecodeBaseline(benchmark::State& state) {
  const Bytes frame = event_frame();
  timed(state, results.decode_ns, [&] {
    auto value = msgpack::decode_value(frame, 1024);
    benchmark::DoNotOptimize(value);
  });
}

void BM_EventToDownstream(benchmark::State& state) {
  IdleRoom r;
  room::NoFilter filter;
  room::RoomFilter view(filter, r.room);
  const Bytes frame = event_frame();
  timed(state, results.event_ns, [&] {
    auto value = msgpack::decode_value(frame, 1024);
    auto event = view.filter_incoming(std::move(*value));
    r.room->downstream()->emit_rpc(r.room, std::move(event->text), std::move(event->joined));
  });
}

asio::awaitable<std::expected<ruvo_common::session::WebTransportSession,
                              ruvo_common::quic::connect::ConnectError>>
open_bare(ruvo_common::uri::Uri uri) {
  ruvo_common::quic::connect::ConnectOptions options{true, true};
  std::string version(connection_pool::kClientVersion);
  std::string uid = ruvo_common::session::get_unique_id();
  co_return co_await ruvo_common::session::connect(uri, options, std::move(version),
                                                   std::move(uid));
}

// Join latency against the loopback room server, beside opening a bare session to it.
vesk_testing::TestServer* room_server() {
  static vesk_testing::TestServer s;
  static bool started = s.start({"--mode", "room", "--allow-unsigned", "--record-limit", "0"});
  return started ? &s : nullptr;
}

std::string direct_token(std::uint16_t port) {
  return ruvo_common::token::Token::sign(
      std::nullopt, nullptr,
      R"({"uid":"u","cid":"c","rid":"r","aud":"sfu","adr":"127.0.0.1:)" + std::to_string(port) +
          "\"}");
}

room_api::HelloRoom bench_hello(std::uint16_t port) {
  room_api::HelloRoom hello;
  hello.token = direct_token(port);
  hello.room_id = "r";
  hello.parameters = {{"__internal", ruvo_common::json::Value(ruvo_common::json::Object{
                                         {"allow_invalid_certificates", true},
                                         {"allow_invalid_hostnames", true}})}};
  return hello;
}

void BM_JoinRoom(benchmark::State& state) {
  auto* server = room_server();
  if (!server) {
    state.SkipWithError("no room server");
    return;
  }
  auto pool = connection_pool::ConnectionPool::create();
  if (!pool) {
    state.SkipWithError("no pool");
    return;
  }
  // Shared with the callback: the closed room's task may still call it (a rejoin after a
  // dropped session) once this iteration is over.
  struct Joined {
    std::mutex m;
    std::condition_variable cv;
    bool joined = false;
  };
  for (auto _ : state) {
    auto seen = std::make_shared<Joined>();
    const auto start = Clock::now();
    auto r = room::Room::create(*pool, std::nullopt, bench_hello(server->port()),
                                std::make_shared<room::NoFilter>(),
                                Downstream([seen](DownstreamMessage msg) {
                                  auto* s = std::get_if<DownstreamMessage::Status>(&msg.value);
                                  if (!s || s->status != downstream::RoomStatus::Joined) return;
                                  std::lock_guard lock(seen->m);
                                  seen->joined = true;
                                  seen->cv.notify_all();
                                }));
    std::unique_lock lock(seen->m);
    if (!seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->joined; })) {
      state.SkipWithError("join timed out");
      break;
    }
    results.join_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    lock.unlock();
    r->close();
    server->discard_lines();  // a line per event, none needed here
  }
  (*pool)->shutdown();
}

void BM_OpenBareSession(benchmark::State& state) {
  auto* server = room_server();
  if (!server) {
    state.SkipWithError("no room server");
    return;
  }
  asio::io_context io;
  auto uri = *ruvo_common::uri::Uri::parse("https://127.0.0.1:" + std::to_string(server->port()));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = vesk_bench::run(io, open_bare(uri));
    if (!opened || !*opened) {
      state.SkipWithError("session open failed");
      break;
    }
    results.open_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (*opened)->connection.close(0, "bye");
    server->discard_lines();
  }
}

BENCHMARK(BM_DatagramParseBaseline);
BENCHMARK(BM_MediaToDownstream);
BENCHMARK(BM_SendToDownstream)->Arg(0)->Arg(1);
BENCHMARK(BM_EventDecodeBaseline);
BENCHMARK(BM_EventToDownstream);
BENCHMARK(BM_OpenBareSession)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinRoom)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (results.parse_ns > 0 && results.media_ns > 0) {
    std::printf(
        "\nvoice datagram to the downstream: %.0f ns (%.2f M/s); / parsing alone (%.0f ns) = "
        "%.2f\n",
        results.media_ns, 1e3 / results.media_ns, results.parse_ns,
        results.media_ns / results.parse_ns);
  }
  if (results.parse_ns > 0 && results.send_ns[0] > 0 && results.send_ns[1] > 0) {
    std::printf(
        "send_datagram to the downstream, in process: plain %.0f ns, sealed %.0f ns; sealed / "
        "plain = %.2f; plain / parsing alone = %.2f\n",
        results.send_ns[0], results.send_ns[1], results.send_ns[1] / results.send_ns[0],
        results.send_ns[0] / results.parse_ns);
  }
  if (results.decode_ns > 0 && results.event_ns > 0) {
    std::printf(
        "room event to the downstream: %.0f ns (%.0f k/s); / decoding alone (%.0f ns) = %.2f\n",
        results.event_ns, 1e6 / results.event_ns, results.decode_ns,
        results.event_ns / results.decode_ns);
  }
  const double join = median(results.join_ms), open = median(results.open_ms);
  if (join > 0 && open > 0) {
    std::printf("join (median): %.2f ms; bare session opening %.2f ms; join / opening = %.2f\n",
                join, open, join / open);
  }
  benchmark::Shutdown();
  return 0;
}
