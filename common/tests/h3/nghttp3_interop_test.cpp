// Interop with an independent HTTP/3 stack: ngtcp2's example programs built on nghttp3
// (Debian packages ngtcp2-client and ngtcp2-server). gtlsclient sends a GET to
// vesk-test-server, whose QPACK decoder reads nghttp3's Huffman-coded HEADERS; this library's
// client reads gtlsserver's control stream and SETTINGS and fetches a file from it.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/log.hpp>
#include <sstream>

#include "h3/child_process.hpp"
#include "h3/h3_client_support.hpp"
#include "quic/quic_test_support.hpp"

namespace ruvo_common::h3 {
namespace {

using nlohmann::json;
using quic::testing::run;
using test::ChildProcess;
using test::find_program;
namespace fs = std::filesystem;

constexpr auto kChildTimeout = std::chrono::seconds(15);

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// How many string literals of a field section are Huffman-coded (the section is known to
// decode, so the walk needs no error handling beyond stopping).
int huffman_literals(const std::string& section) {
  std::vector<std::uint8_t> bytes(section.begin(), section.end());
  qpack::Reader r(std::span<const std::uint8_t>(bytes).subspan(2));
  int count = 0;
  while (!r.empty()) {
    const std::uint8_t b = r.take();
    if (b & 0x80) {
      if (!qpack::decode_prefix_int(b, 6, r)) break;
      continue;
    }
    if (b & 0x40) {
      if (!qpack::decode_prefix_int(b, 4, r) || r.empty()) break;
    } else {
      count += (b & 0x08) ? 1 : 0;
      if (!qpack::decode_string(b, 3, r) || r.empty()) break;
    }
    const std::uint8_t v = r.take();
    count += (v & 0x80) ? 1 : 0;
    if (!qpack::decode_string(v, 7, r)) break;
  }
  return count;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vesk-h3-interop-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(Nghttp3Interop, GtlsclientGetIsDecodedAndAnswered) {
  auto client = find_program({"/usr/bin/gtlsclient", "/usr/local/bin/gtlsclient"});
  ASSERT_TRUE(client) << "gtlsclient (Debian package ngtcp2-client) is not installed: "
                         "scripts/setup installs what the tests need";
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start({"--mode", "h3"})) << server.error();
  TempDir dir;
  const std::string port = std::to_string(server.port());
  const std::string url = "https://127.0.0.1:" + port + "/interop.txt?q=1";

  ChildProcess gtlsclient;
  ASSERT_TRUE(gtlsclient.start({*client, "--quiet", "--exit-on-all-streams-close", "--timeout=10s",
                                "--download=" + dir.path.string(), "127.0.0.1", port, url},
                               (dir.path / "client.log").string()));
  auto status = gtlsclient.wait(kChildTimeout);
  ASSERT_TRUE(status) << "gtlsclient did not finish";
  EXPECT_EQ(*status, 0) << read_file(dir.path / "client.log");
  // gtlsclient names the download after the last path segment, query included.
  EXPECT_EQ(read_file(dir.path / "interop.txt?q=1"), "vesk-test-server: GET /interop.txt?q=1\n");

  json rec = server.command({{"cmd", "h3_record"}, {"conn", 1}});
  ASSERT_TRUE(rec["ok"].get<bool>()) << rec.dump();
  EXPECT_TRUE(rec["errors"].empty()) << rec["errors"].dump();
  ASSERT_EQ(rec["requests"].size(), 1u) << rec.dump();
  const json& req = rec["requests"][0];
  EXPECT_EQ(unhex(req["pseudo"][":method"]), "GET");
  EXPECT_EQ(unhex(req["pseudo"][":scheme"]), "https");
  EXPECT_EQ(unhex(req["pseudo"][":authority"]), "127.0.0.1:" + port);
  EXPECT_EQ(unhex(req["pseudo"][":path"]), "/interop.txt?q=1");
  std::string user_agent;
  for (const auto& field : req["headers"]) {
    if (field[0] == "user-agent") user_agent = unhex(field[1]);
  }
  EXPECT_NE(user_agent.find("ngtcp2"), std::string::npos) << req.dump();
  EXPECT_FALSE(rec["client_settings"].is_null());

  // What nghttp3 sent on the request stream really was Huffman-coded.
  json raw = server.command({{"cmd", "record"}, {"conn", 1}});
  const std::string request_bytes = unhex(raw["streams"]["0"]["data"]);
  buffer_chain::BufferChain chain;
  chain.push(Bytes::copy_from(request_bytes));
  auto cursor = chain.cursor();
  const std::uint64_t type = *read_varint(cursor);
  const std::uint64_t length = *read_varint(cursor);
  ASSERT_EQ(type, 0x01u);
  EXPECT_GT(huffman_literals(request_bytes.substr(cursor.consumed(), length)), 0);
}

// A UDP port that was free a moment ago, for a program that cannot report the one it bound.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// gtlsserver on a fresh certificate, serving `htdocs` with one file.
struct GtlsServer {
  // Empty when it runs; else why the test failed.
  std::string start() {
    const std::string setup = ": scripts/setup installs what the tests need";
    auto server_bin =
        find_program({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver", "/usr/local/bin/gtlsserver"});
    if (!server_bin) return "gtlsserver (Debian package ngtcp2-server) is not installed" + setup;
    auto openssl = find_program({"/usr/bin/openssl"});
    if (!openssl) return "openssl (for gtlsserver's certificate) is not installed" + setup;
    key = (dir.path / "key.pem").string();
    cert = (dir.path / "cert.pem").string();
    ChildProcess keygen;
    if (!keygen.start({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) ||
        keygen.wait(kChildTimeout) != 0) {
      return "openssl could not make a certificate";
    }
    fs::create_directory(dir.path / "htdocs");
    { std::ofstream(dir.path / "htdocs" / "hello.txt") << "hello from nghttp3\n"; }
    port = free_udp_port();
    // Not quiet: its frame log shows what reached it.
    if (!process.start({*server_bin, "-d", (dir.path / "htdocs").string(), "127.0.0.1",
                        std::to_string(port), key, cert},
                       log_path())) {
      return "gtlsserver did not start";
    }
    return {};
  }

  std::string log_path() const { return (dir.path / "server.log").string(); }

  // The server gives no ready signal: a handshake that times out is tried again.
  std::optional<quic::Connection> connect(asio::io_context& io) {
    auto roots = tls::PlatformVerifier::from_pem_file(cert);
    if (!roots) return std::nullopt;
    quic::ClientConfig config;
    config.tls = tls::tls_client_config({"h3"}, false, false, *roots);
    config.transport.handshake_timeout = std::chrono::milliseconds(500);
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto c = run(io, quic::testing::connect(port, "127.0.0.1", config));
      if (c && *c) return std::move(**c);
    }
    return std::nullopt;
  }

  TempDir dir;
  ChildProcess process;
  std::string key, cert;
  std::uint16_t port = 0;
};

TEST(Nghttp3Interop, ClientReadsGtlsserverSettingsAndFetchesAFile) {
  GtlsServer server;
  ASSERT_EQ(server.start(), "");
  asio::io_context io;
  auto conn = server.connect(io);
  ASSERT_TRUE(conn) << "no QUIC connection to gtlsserver: " << read_file(server.log_path());

  std::optional<quic::SendStream> control;
  auto sent = run(io, test::send_control(*conn, test::settings_frame(Settings::client()), control));
  ASSERT_TRUE(sent && *sent);
  auto peer = run(io, test::read_peer_control(*conn));
  ASSERT_TRUE(peer && peer->first_control_frame);
  ASSERT_TRUE(*peer->first_control_frame) << peer->first_control_frame->error().text();
  const Settings& settings = (*peer->first_control_frame)->as<Settings>();
  EXPECT_FALSE(settings.datagrams_enabled()) << settings.debug();
  RecordProperty("gtlsserver_settings", settings.debug());

  auto response = run(
      io,
      test::exchange(*conn, test::headers_frame(test::request("GET", "/hello.txt", "127.0.0.1"))));
  ASSERT_TRUE(response);
  ASSERT_GE(response->frames.size(), 2u);
  ASSERT_TRUE(response->frames[0]) << response->frames[0].error().text();
  const auto& headers = response->frames[0]->as<Frame::Headers>();
  EXPECT_EQ(headers.pseudo.status, "200");
  EXPECT_TRUE(headers.headers.contains("server")) << response->frames[0]->debug();
  std::string body;
  for (std::size_t i = 1; i < response->frames.size(); ++i) {
    ASSERT_TRUE(response->frames[i]);
    if (response->frames[i]->is<Frame::Data>()) {
      body += response->frames[i]->as<Frame::Data>().payload.as_string_view();
    }
  }
  EXPECT_EQ(body, "hello from nghttp3\n");
  conn->close(0, "done");
}

// The client's own control-stream handling against nghttp3's SETTINGS, which enable no HTTP
// datagrams: the connection is refused with 0x10A, and that close (not a stream stop that
// overtook it, which nghttp3 answers with 0x104 of its own) is what reaches the server.
TEST(Nghttp3Interop, ClientControlStreamRefusesGtlsserverWithoutDatagrams) {
  GtlsServer server;
  ASSERT_EQ(server.start(), "");
  log::CaptureSink logs;
  asio::io_context io;
  auto conn = server.connect(io);
  ASSERT_TRUE(conn) << "no QUIC connection to gtlsserver: " << read_file(server.log_path());

  asio::co_spawn(io, uni_streams::start_settings_stream(*conn), asio::detached);
  auto accept_all = [](quic::Connection c) -> asio::awaitable<void> {
    uni_streams::UniStreamAcceptor acceptor(std::move(c));
    while (co_await acceptor.next()) {
    }
  };
  asio::co_spawn(io, accept_all(*conn), asio::detached);
  auto closed =
      run(io, [](quic::Connection c) -> asio::awaitable<std::optional<quic::ConnectionError>> {
        co_return co_await c.closed();
      }(*conn));
  ASSERT_TRUE(closed && *closed) << "the client did not close the connection";

  EXPECT_EQ(
      logs.count("ruvo_common::h3::uni_streams",
                 "rejected connection because of invalid settings: datagrams must be enabled"),
      1u);
  // The settings nghttp3 announced, as the client logged them.
  EXPECT_EQ(logs.count("ruvo_common::h3::uni_streams", "received Settings { "), 1u);
  EXPECT_EQ(logs.count("ruvo_common::h3::uni_streams", "h3_datagram: 0, h3_datagram_draft4: 0"),
            1u);

  // And the close reached nghttp3's side with its code and reason. Its log file is the only
  // signal it gives: it is read while our side keeps running, until the frame shows or 5 s pass.
  std::string server_log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_log.find("datagrams must be enabled") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    server_log = read_file(server.log_path());
  }
  const auto at = server_log.find("CONNECTION_CLOSE");
  ASSERT_NE(at, std::string::npos)
      << server_log.substr(server_log.size() > 4000 ? server_log.size() - 4000 : 0);
  const std::string line = server_log.substr(at, server_log.find('\n', at) - at);
  EXPECT_NE(line.find("0x10a"), std::string::npos) << line;
  EXPECT_NE(line.find("datagrams must be enabled"), std::string::npos) << line;
}

}  // namespace
}  // namespace ruvo_common::h3
