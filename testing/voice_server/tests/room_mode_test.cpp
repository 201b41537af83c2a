// The room mode of vesk-test-server, driven by raw clients built from the transport layer
// (QUIC connection + session opening); the bytes on the room stream and in datagrams are
// written and checked here by hand, so neither side's codec vouches for the other.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/time.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>
#include <sstream>

#include "quic/quic_test_support.hpp"

namespace {

namespace quic = ruvo_common::quic;
namespace tok = ruvo_common::token;
using quic::testing::pump_event;
using quic::testing::run;
using vesk_testing::json;
using namespace std::chrono_literals;

// ---- golden MessagePack pieces, written by hand ----

std::string str(std::string_view s) {  // fixstr / str8 / str16
  std::string out;
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xA0 | s.size()));
  } else if (s.size() < 256) {
    out.push_back(static_cast<char>(0xD9));
    out.push_back(static_cast<char>(s.size()));
  } else {
    out.push_back(static_cast<char>(0xDA));
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size()));
  }
  return out + std::string(s);
}
std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int x : bytes) out.push_back(static_cast<char>(x));
  return out;
}
std::string hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// {"Room": {"token": T, "room_id": R[, "user_data": bin]}}
std::string hello(std::string_view token, std::string_view room, std::string user_data = {}) {
  std::string h = b({0x81}) + str("Room") + b({user_data.empty() ? 0x82 : 0x83}) + str("token") +
                  str(token) + str("room_id") + str(room);
  if (!user_data.empty()) {
    const std::size_t n = user_data.size();
    h += str("user_data") +
         (n < 256 ? b({0xC4, static_cast<int>(n)})
                  : b({0xC5, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)})) +
         user_data;
  }
  return h;
}
const std::string kOk = b({0x81, 0xA2, 'O', 'k', 0x80});
std::string rejected(std::string_view message) {
  return b({0x81}) + str("Rejected") + b({0x81}) + str("message") + str(message);
}
std::string joined(std::string_view room, int peer, std::string_view customer) {
  return b({0x81}) + str("Joined") + b({0x83}) + str("room_id") + str(room) + str("own_peer_id") +
         b({peer}) + str("customer") + str(customer);
}
std::string peer_joined(int peer, std::string user_data = {}) {
  return b({0x81}) + str("PeerJoined") + b({0x82}) + str("peer_id") + b({peer}) + str("user_data") +
         b({0xC4, static_cast<int>(user_data.size())}) + user_data;
}
std::string peer_left(int peer) {
  return b({0x81}) + str("PeerLeft") + b({0x81}) + str("peer_id") + b({peer});
}

std::string unsigned_token(std::string claims) {
  return tok::Token::sign(std::nullopt, nullptr, claims);
}
std::string claims(std::string rid, std::int64_t exp_offset_s = 3600) {
  auto now = ruvo_common::time::UtcDateTime::now().timestamp();
  return R"({"uid":"u","cid":"cust","rid":)" + rid + R"(,"aud":"sfu","exp":)" +
         std::to_string(now + exp_offset_s) + "}";
}

// A client of the room mode: a WebTransport session and its room stream.
struct RawPeer {
  quic::Connection conn;
  std::uint64_t session_id = 0;
  quic::SendStream send;
  quic::RecvStream recv;
  std::string got;  // room stream bytes so far
  bool fin = false;
};

class RoomModeTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--mode", "room"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.start(args)) << server.error();
  }

  json command(json cmd) {
    auto id = server.send(std::move(cmd));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(2ms);
      auto r = server.wait_reply(id, 0ms);
      if (r.value("error", "") != "timeout") return r;
    }
    return json{{"ok", false}, {"error", "timeout"}};
  }

  // Session opening, then the room stream with `hello_value` after its header.
  [[nodiscard]] std::expected<RawPeer, std::string> open(const std::string& hello_value) {
    auto uri = ruvo_common::uri::Uri::parse_https(
        "https://localhost:" + std::to_string(server.port()) + "/");
    auto s =
        run(io, ruvo_common::session::connect(*uri, quic::testing::trusting(server), "2.1.0", "U"));
    if (!s) return std::unexpected("timeout");
    if (!*s) return std::unexpected(s->error().text());
    RawPeer p;
    p.conn = (*s)->connection;
    p.session_id = (*s)->session_id.value();
    auto bi = run(io, p.conn.open_bi());
    if (!bi || !*bi) return std::unexpected("no stream");
    p.send = std::move((*bi)->send);
    p.recv = std::move((*bi)->recv);
    std::string head = b({0x40, 0x41, static_cast<int>(p.session_id)}) + hello_value;
    auto w = run(io, p.send.write_all(ruvo_common::Bytes::copy_from(head)));
    if (!w || !*w) return std::unexpected("write failed");
    return p;
  }

  // Reads the room stream until `n` bytes are there (or its end, or the time limit).
  void read_until(RawPeer& p, std::size_t n, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.got.size() < n && !p.fin && std::chrono::steady_clock::now() < deadline) {
      auto chunk = run(io, p.recv.read_chunk(), 200ms);
      if (!chunk) continue;
      if (!*chunk || !**chunk) {
        p.fin = true;
        break;
      }
      p.got += (**chunk)->as_string_view();
    }
  }
  // Expects exactly `want` next on the stream and consumes it.
  void expect_next(RawPeer& p, const std::string& want) {
    read_until(p, want.size());
    ASSERT_GE(p.got.size(), want.size()) << "have " << hex(p.got) << ", want " << hex(want);
    EXPECT_EQ(hex(p.got.substr(0, want.size())), hex(want));
    p.got.erase(0, want.size());
  }

  void write(RawPeer& p, const std::string& bytes) {
    auto w = run(io, p.send.write_all(ruvo_common::Bytes::copy_from(bytes)));
    ASSERT_TRUE(w && *w);
  }

  std::optional<std::string> next_datagram(RawPeer& p, std::chrono::milliseconds limit = 2s) {
    auto d = run(io, p.conn.read_datagram(), limit);
    if (!d || !*d) return std::nullopt;
    return std::string((*d)->as_string_view());
  }

  asio::io_context io;
  vesk_testing::TestServer server;
};

TEST_F(RoomModeTest, TwoPeersMeetTalkAndLeave) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r1")"));
  auto a = open(hello(token, "r1", "A"));
  ASSERT_TRUE(a) << a.error();
  expect_next(*a, kOk + joined("r1", 1, "cust"));
  auto hello_ev = pump_event(io, server, "room_hello");
  ASSERT_TRUE(hello_ev);
  EXPECT_EQ((*hello_ev)["hello"]["Room"]["user_data"]["$bin"], "41");

  auto bpeer = open(hello(token, "r1"));
  ASSERT_TRUE(bpeer) << bpeer.error();
  expect_next(*bpeer, kOk + joined("r1", 2, "cust") + peer_joined(1, "A"));
  expect_next(*a, peer_joined(2));

  // SendMessage to everyone else: the message value passes byte for byte.
  std::string message = b({0xC4, 3, 1, 2, 3});
  write(*bpeer, b({0x81}) + str("SendMessage") + b({0x82}) + str("peer_ids") + b({0x90}) +
                    str("message") + message);
  expect_next(*a, b({0x81}) + str("MessageReceived") + b({0x82}) + str("sender_peer_id") + b({2}) +
                      str("message") + message);
  // Listed peers only: B names itself.
  write(*bpeer, b({0x81}) + str("SendMessage") + b({0x82}) + str("peer_ids") + b({0x91, 2}) +
                    str("message") + message);
  expect_next(*bpeer, b({0x81}) + str("MessageReceived") + b({0x82}) + str("sender_peer_id") +
                          b({2}) + str("message") + message);

  // ChangeSelf reaches the others as PeerChanged with the fields as sent.
  write(*bpeer, b({0x81}) + str("ChangeSelf") + b({0x82}) + str("user_data") + b({0xC4, 1, 'B'}) +
                    str("tags") + b({0x91}) + str("t"));
  expect_next(*a, b({0x81}) + str("PeerChanged") + b({0x83}) + str("peer_id") + b({2}) +
                      str("user_data") + b({0xC4, 1, 'B'}) + str("tags") + b({0x91}) + str("t"));

  // The room stream's end is B leaving.
  ASSERT_TRUE(bpeer->send.finish());
  expect_next(*a, peer_left(2));
  auto left = pump_event(io, server, "room_left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peer_id"], 2);
  auto calls = command({{"cmd", "room_record"}, {"conn", 2}});
  ASSERT_EQ(calls["calls"].size(), 3u);
  EXPECT_EQ(calls["calls"][2]["call"]["ChangeSelf"]["tags"][0], "t");

  // So is the end of its connection, whichever side closes it.
  auto c = open(hello(token, "r1"));
  ASSERT_TRUE(c) << c.error();
  expect_next(*c, kOk + joined("r1", 3, "cust") + peer_joined(1, "A"));
  expect_next(*a, peer_joined(3));
  ASSERT_EQ(command({{"cmd", "close"}, {"conn", 3}, {"code", 9}})["ok"], true);
  expect_next(*a, peer_left(3));
}

TEST_F(RoomModeTest, MediaDatagramsFollowTheReceiversChannelMasks) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  auto a = open(hello(token, "r"));
  ASSERT_TRUE(a) << a.error();
  expect_next(*a, kOk + joined("r", 1, "cust"));
  auto c = open(hello(token, "r"));
  ASSERT_TRUE(c) << c.error();
  expect_next(*c, kOk + joined("r", 2, "cust") + peer_joined(1));

  // Sender claims peer 9 on channel 3: the server puts in peer 1 and the receiver's prefix.
  const std::string tail3 = b({0x91, 0x91, 3});
  ASSERT_TRUE(a->conn.send_datagram(ruvo_common::Bytes::copy_from(b({0, 0, 9}) + tail3)));
  auto d = next_datagram(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), hex(b({0, 0, 1}) + tail3));

  // Audio datagram with a content after the header: passed on unchanged.
  const std::string audio = b({0x91, 0x92, 5, 0x10, 0x81, 4, 0xC4, 1, 0xAA});
  ASSERT_TRUE(a->conn.send_datagram(ruvo_common::Bytes::copy_from(b({0, 1, 0}) + audio)));
  d = next_datagram(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), hex(b({0, 1, 1}) + audio));

  // C takes only channel 5 from peer 1.
  write(*c, b({0x81}) + str("SetChannelMasks") + b({0x82}) + str("masks") +
                b({0x91, 0x92, 1, 1 << 5}) + str("reset") + b({0xC2}));
  ASSERT_TRUE(pump_event(io, server, "room_call"));
  ASSERT_TRUE(a->conn.send_datagram(ruvo_common::Bytes::copy_from(b({0, 0, 1}) + tail3)));
  ASSERT_TRUE(a->conn.send_datagram(ruvo_common::Bytes::copy_from(b({0, 1, 0}) + audio)));
  d = next_datagram(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), hex(b({0, 1, 1}) + audio));  // the channel-3 one was held back

  // Malformed datagrams are counted, never forwarded.
  for (auto bad : {b({0, 0, 1, 0x9D}), b({0, 0x80}), b({0, 0, 1, 0x91, 0x91, 64})}) {
    ASSERT_TRUE(a->conn.send_datagram(ruvo_common::Bytes::copy_from(bad)));
  }
  json state;
  for (int i = 0; i < 200; ++i) {
    state = command({{"cmd", "room_state"}});
    if (state["datagrams"]["received"] == 7) break;
  }
  EXPECT_EQ(state["datagrams"]["received"], 7);
  EXPECT_EQ(state["datagrams"]["forwarded"], 3);
  EXPECT_EQ(state["datagrams"]["malformed"], 2);
  EXPECT_EQ(state["datagrams"]["unforwarded"], 2);  // masked out, and kind 0x80
  EXPECT_EQ(state["rooms"][0]["peers"][1]["masks"], json::parse("[[1, 32]]"));
}

TEST_F(RoomModeTest, TokensAreCheckedForReal) {
  const std::string key_text = tok::AccessKey::create();
  auto key = tok::AccessKey::parse(key_text);
  ASSERT_TRUE(key);
  const std::string other_text = tok::AccessKey::create();
  auto other = tok::AccessKey::parse(other_text);
  ASSERT_TRUE(other);
  start({"--access-key", key_text});
  auto signed_with = [&](const tok::AccessKey& k, const std::string& c) {
    return tok::Token::sign(k.key_id(), &k.key_pair(), c);
  };
  struct Case {
    std::string name, token, room, answer;
  };
  std::vector<Case> cases = {
      {"good", signed_with(*key, claims(R"(["a","r"])")), "r", kOk + joined("r", 1, "cust")},
      {"other key", signed_with(*other, claims(R"("r")")), "r",
       rejected("token with unknown key id")},
      {"expired", signed_with(*key, claims(R"("r")", -30)), "r", "expired"},
      {"unsigned", unsigned_token(claims(R"("r")")), "r",
       rejected("algorithm used for signing the token is not supported")},
      {"other room", signed_with(*key, claims(R"("r")")), "q",
       rejected("token is not valid for room q")},
      {"not a token", "hello", "r", rejected("token is not formatted correctly")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = open(hello(c.token, c.room));
    ASSERT_TRUE(p) << p.error();
    // The expiry text holds the time since "exp", to the nanosecond.
    if (c.name == "expired") {
      const std::string head = b({0x81}) + str("Rejected") + b({0x81}) + str("message");
      read_until(*p, head.size() + 2 + 30);
      ASSERT_GT(p->got.size(), head.size() + 2);
      EXPECT_EQ(hex(p->got.substr(0, head.size())), hex(head));
      std::string text = p->got.substr(head.size() + 2);
      EXPECT_TRUE(text.starts_with("token has expired; PT3") && text.ends_with("S too late"))
          << text;
      p->got.clear();
    } else {
      expect_next(*p, c.answer);
    }
    if (c.answer != kOk + joined("r", 1, "cust")) {
      read_until(*p, 1);
      EXPECT_TRUE(p->fin) << "a refusal ends the room stream";
    }
  }
}

// --public-key takes the key in standard Base64 and in the URL-safe form without padding that
// token generators print; either way a token signed with its private half joins.
TEST_F(RoomModeTest, PublicKeyInEitherBase64Form) {
  auto key = tok::AccessKey::parse(tok::AccessKey::create());
  ASSERT_TRUE(key);
  const auto& public_key = key->key_pair().public_key();
  const std::string token = tok::Token::sign(key->key_id(), &key->key_pair(), claims(R"("r")"));
  for (const auto& form : {ruvo_common::base64::kStandard, ruvo_common::base64::kUrlSafeNoPad}) {
    const std::string text = ruvo_common::base64::encode(public_key, form);
    SCOPED_TRACE(text);
    server.stop();
    start({"--public-key", text});
    auto p = open(hello(token, "r"));
    ASSERT_TRUE(p) << p.error();
    expect_next(*p, kOk + joined("r", 1, "cust"));
  }
}

// The default reconnect token reads as a token whose claims are those the peer joined with,
// and lets the peer back in under its old id.
TEST_F(RoomModeTest, TheDefaultReconnectTokenIsATokenOfTheJoinedClaims) {
  const std::string key_text = tok::AccessKey::create();
  auto key = tok::AccessKey::parse(key_text);
  ASSERT_TRUE(key);
  start({"--access-key", key_text});
  const std::string joined_claims = claims(R"("r")");
  auto p = open(hello(tok::Token::sign(key->key_id(), &key->key_pair(), joined_claims), "r"));
  ASSERT_TRUE(p) << p.error();
  expect_next(*p, kOk + joined("r", 1, "cust"));

  auto reply = command({{"cmd", "room_reconnect_token"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string token = reply["token"];
  auto parsed = tok::Token::parse(token, tok::Verify::none());
  ASSERT_TRUE(parsed) << token;
  auto expected = tok::Claims::from_json(joined_claims);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(parsed->claims().is_similar(*expected));
  EXPECT_EQ(parsed->claims().exp, expected->exp);
  expect_next(*p, b({0x81}) + str("NewReconnectToken") + b({0x81}) + str("token") + str(token));

  ASSERT_TRUE(p->send.finish());
  ASSERT_TRUE(pump_event(io, server, "room_left"));
  auto back = open(hello(token, "r"));
  ASSERT_TRUE(back) << back.error();
  expect_next(*back, kOk + joined("r", 1, "cust"));
}

// The same key on the next run accepts the reconnect token the last run handed out: a room
// that holds one comes back after a restart instead of being refused three times.
TEST_F(RoomModeTest, TheReconnectTokenSurvivesARestartWithTheSameKey) {
  const std::string key_text = tok::AccessKey::create();
  auto key = tok::AccessKey::parse(key_text);
  ASSERT_TRUE(key);
  start({"--access-key", key_text});
  const std::uint16_t port = server.port();
  auto p = open(hello(tok::Token::sign(key->key_id(), &key->key_pair(), claims(R"("r")")), "r"));
  ASSERT_TRUE(p) << p.error();
  expect_next(*p, kOk + joined("r", 1, "cust"));
  auto reply = command({{"cmd", "room_reconnect_token"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string token = reply["token"];
  auto parsed = tok::Token::parse(token, tok::Verify::none());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id(), key->key_id());

  p->conn.close(0, "restart");
  server.stop();
  start({"--access-key", key_text, "--port", std::to_string(port)});
  auto back = open(hello(token, "r"));
  ASSERT_TRUE(back) << back.error();
  expect_next(*back, kOk + joined("r", 1, "cust"));
}

// Whoever started the server may stop reading its output (a script that read only the ready
// line): events are then dropped and counted, and rooms go on. Here nothing is read while a
// join with 20 kB of user data and a hundred more go through.
TEST_F(RoomModeTest, AnUnreadOutputHoldsUpNoRoom) {
  start({"--allow-unsigned", "--output-queue", "65536"});
  auto big = open(hello(unsigned_token(claims(R"("big")")), "big", std::string(20'000, 'u')));
  ASSERT_TRUE(big) << big.error();
  expect_next(*big, kOk + joined("big", 1, "cust"));
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string room = "r" + std::to_string(i);
    auto p = open(hello(unsigned_token(claims("\"" + room + "\"")), room, "x"));
    ASSERT_TRUE(p) << p.error();
    expect_next(*p, kOk + joined(room, i + 2, "cust"));
  }
  // The reader is back: replies were never dropped, the events beyond the queue were, and
  // the next line says how many.
  auto output = command({{"cmd", "output"}});
  ASSERT_EQ(output["ok"], true) << output.dump();
  EXPECT_GT(output["dropped_lines"].get<std::uint64_t>(), 0u);
  auto notice = pump_event(io, server, "output_dropped");
  ASSERT_TRUE(notice);
  EXPECT_GT((*notice)["lines"].get<std::uint64_t>(), 0u);
  EXPECT_LE((*notice)["lines"], output["dropped_lines"]);
}

// A key file that gives no key stops the server at once, saying why: a server that ran would
// refuse every signed token as one "with unknown key id". Its standard input is empty, so a
// server that does start prints its ready line and ends.
TEST(AccessKeyFile, OneThatGivesNoKeyStopsTheServer) {
  char tmpl[] = "/tmp/vesk-key-file-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string dir = tmpl;
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string good = tok::AccessKey::create();
  struct Case {
    std::string path, error;  // error: empty when the server starts
  };
  const std::vector<Case> cases = {
      {file("empty", ""), "the access key file " + dir + "/empty holds no access key"},
      {file("blank", "\n  \r\n"), "the access key file " + dir + "/blank holds no access key"},
      {dir + "/missing",
       "cannot read the access key file " + dir + "/missing: No such file or directory"},
      {dir, "cannot read the access key file " + dir + ": Is a directory"},
      {file("malformed", "\n" + good + "\nnot a key\n"),
       "bad access key in " + dir +
           "/malformed (line 3): token contains invalid base64 encoding "
           "(Invalid symbol 32, offset 3.)"},
      {file("good", good + "\r\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string command = vesk_testing::test_server_path() +
                                " --mode room --access-key-file " + c.path + " </dev/null 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    const int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    if (c.error.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(text.starts_with(R"({"address":"127.0.0.1","cert_sha256":)")) << text;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 2);
      EXPECT_EQ(text, "vesk-test-server: " + c.error + "\n");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RoomModeTest, BehavioursAreTakenOnePerConnection) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  auto r = command(
      {{"cmd", "room_script"},
       {"behaviours",
        json::parse(
            R"([404, {"connect": "close", "code": 5, "reason": "go"}, {"reject": "full"}, "fin", "not_a_response",
                                     {"hello": "raw", "data": "c1"}, "ok_with_events",
                                     {"hello": "close", "code": 7, "reason": "bye"}])")}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["queued"], 8);

  auto p404 = open(hello(token, "r"));
  ASSERT_FALSE(p404);
  EXPECT_EQ(p404.error(), "\"404\"");

  auto closed = open(hello(token, "r"));
  ASSERT_FALSE(closed);
  auto closed_ev =
      pump_event(io, server, "closed", 5s, [](const json& j) { return j["conn"] == 2; });
  ASSERT_TRUE(closed_ev);
  // Closed by the server itself, before any CONNECT reply: its own code and reason stay visible.
  EXPECT_EQ((*closed_ev)["error"], "closed: go (code 5)");

  auto full = open(hello(token, "r"));
  ASSERT_TRUE(full) << full.error();
  expect_next(*full, rejected("full"));

  auto fin = open(hello(token, "r"));
  ASSERT_TRUE(fin) << fin.error();
  read_until(*fin, 1);
  EXPECT_TRUE(fin->fin);
  EXPECT_EQ(fin->got, "");

  auto nar = open(hello(token, "r"));
  ASSERT_TRUE(nar) << nar.error();
  expect_next(*nar, b({0x81}) + str("Joined") + b({0x80}));

  auto raw = open(hello(token, "r"));
  ASSERT_TRUE(raw) << raw.error();
  expect_next(*raw, b({0xC1}));

  // Ok and the first events arrive in one write, so in one chunk.
  auto first = open(hello(token, "r"));
  ASSERT_TRUE(first) << first.error();
  auto chunk = run(io, first->recv.read_chunk());
  ASSERT_TRUE(chunk && *chunk && **chunk);
  EXPECT_EQ(hex((**chunk)->as_string_view()), hex(kOk + joined("r", 1, "cust")));

  auto closing = open(hello(token, "r"));
  ASSERT_TRUE(closing) << closing.error();
  auto reason = run(io, closing->conn.closed());
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->text().find("bye"), std::string::npos) << reason->text();

  // The FIFO is empty again: the default joins.
  auto plain = open(hello(token, "r"));
  ASSERT_TRUE(plain) << plain.error();
  expect_next(*plain, kOk + joined("r", 2, "cust") + peer_joined(1));
  EXPECT_EQ(command({{"cmd", "room_state"}})["queued"], 0);
}

TEST_F(RoomModeTest, InjectionsReachTheClient) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  auto p = open(hello(token, "r"));
  ASSERT_TRUE(p) << p.error();
  expect_next(*p, kOk + joined("r", 1, "cust"));

  ASSERT_EQ(command({{"cmd", "room_event"},
                     {"event", json::parse(R"({"PeerJoined": {"peer_id": 300}})")}})["ok"],
            true);
  expect_next(*p, b({0x81}) + str("PeerJoined") + b({0x81}) + str("peer_id") + b({0xCD, 1, 44}));

  auto t = command({{"cmd", "room_reconnect_token"}, {"token", "again"}});
  ASSERT_EQ(t["token"], "again");
  expect_next(*p, b({0x81}) + str("NewReconnectToken") + b({0x81}) + str("token") + str("again"));

  ASSERT_EQ(command({{"cmd", "room_datagram"}, {"data", "07c1"}})["ok"], true);
  auto d = next_datagram(*p);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), "0007c1");

  ASSERT_EQ(command({{"cmd", "room_send"}, {"data", "c1"}, {"fin", true}})["ok"], true);
  expect_next(*p, b({0xC1}));
  read_until(*p, 1);
  EXPECT_TRUE(p->fin);

  // The reconnect token lets the peer back in under its old id, without a signature check.
  ASSERT_TRUE(p->send.finish());
  ASSERT_TRUE(pump_event(io, server, "room_left"));
  auto back = open(hello("again", "r"));
  ASSERT_TRUE(back) << back.error();
  expect_next(*back, kOk + joined("r", 1, "cust"));
}

TEST_F(RoomModeTest, EveryConnectionAttemptIsTimedAtItsFirstInitial) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  std::vector<std::int64_t> times;
  for (int i = 0; i < 3; ++i) {
    auto p = open(hello(token, "r"));
    ASSERT_TRUE(p) << p.error();
    auto ev = pump_event(io, server, "initial");
    ASSERT_TRUE(ev);
    times.push_back((*ev)["t_us"].get<std::int64_t>());
  }
  EXPECT_LT(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);
  EXPECT_EQ(command({{"cmd", "initials"}})["initials"].size(), 3u);
}

// A command whose handler throws (here on a field of the wrong type) is still answered, and
// the fault is reported with the task's name; the server goes on serving.
TEST_F(RoomModeTest, AFailingCommandIsAnsweredAndReportedAsAFault) {
  start({"--allow-unsigned"});
  auto reply = command({{"cmd", "room_config"}, {"datagram_events", "yes"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply.value("error", "").starts_with("fault: [json.exception.type_error"))
      << reply.dump();
  auto ev = pump_event(io, server, "fault");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["task"], "command");
  EXPECT_FALSE(ev->contains("conn"));
  EXPECT_EQ(command({{"cmd", "ping"}})["ok"], true);
}

// Peer socket addresses, packed by the bit table: reply flag at bit 0; peer id bits 0-3 at
// 1-4, 4-7 at 8-11, 8-15 at 24-31, 16-31 at 37-52; port bits 0-2 at 5-7, 3-14 at 12-23,
// 15-19 at 32-36.
std::uint64_t address(std::uint64_t peer, std::uint64_t port, bool reply) {
  return (reply ? 1 : 0) | (peer & 0xF) << 1 | (port & 0x7) << 5 | ((peer >> 4) & 0xF) << 8 |
         ((port >> 3) & 0xFFF) << 12 | ((peer >> 8) & 0xFF) << 24 | ((port >> 15) & 0x1F) << 32 |
         ((peer >> 16) & 0xFFFF) << 37;
}
std::string uint_mp(std::uint64_t v) {
  if (v < 128) return b({static_cast<int>(v)});
  if (v < 256) return b({0xCC, static_cast<int>(v)});
  if (v < 65536) return b({0xCD, static_cast<int>(v >> 8), static_cast<int>(v & 0xFF)});
  std::string out = b({0xCF});
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string socket_hello(std::uint64_t addr, int priority, int label) {
  return b({0x81}) + str("Socket") + b({0x83}) + str("address") + uint_mp(addr) + str("priority") +
         b({priority & 0xFF}) + str("label") + b({label & 0xFF});
}

TEST(SocketAddress, PackingMatchesTheKnownExamples) {
  EXPECT_EQ(address(1, 1, false), 34u);
  EXPECT_EQ(address(1, 0, false), 2u);
  EXPECT_EQ(address(0, 1, false), 32u);
  EXPECT_EQ(address(5, 443, true), 225387u);
  EXPECT_EQ(address(0xFFFFFFFF, 0xFFFFF, true), (std::uint64_t{1} << 53) - 1);
}

class RoomSocketTest : public RoomModeTest {
 protected:
  // Reads a server-opened uni stream to its end.
  // Reads the next server-opened WebTransport uni stream to its end (the HTTP/3 control and
  // QPACK streams are passed over and kept open).
  std::string read_uni(RawPeer& p) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto st = run(io, p.conn.accept_uni());
      EXPECT_TRUE(st && *st);
      if (!st || !*st) return {};
      std::string got;
      while (std::chrono::steady_clock::now() < deadline) {
        auto chunk = run(io, (*st)->read_chunk(), 1s);
        if (!chunk) continue;
        if (!*chunk || !**chunk) break;
        got += (**chunk)->as_string_view();
        if (!got.starts_with(b({0x40, 0x54}).substr(0, got.size()))) break;
      }
      if (got.starts_with(b({0x40, 0x54}))) return got;
      other_streams_.push_back(std::move(**st));
    }
  }
  std::vector<quic::RecvStream> other_streams_;
};

TEST_F(RoomSocketTest, StreamsAndDatagramsReachTheAddressedPeer) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  auto a = open(hello(token, "r"));
  ASSERT_TRUE(a) << a.error();
  expect_next(*a, kOk + joined("r", 1, "cust"));
  auto c = open(hello(token, "r"));
  ASSERT_TRUE(c) << c.error();
  expect_next(*c, kOk + joined("r", 2, "cust") + peer_joined(1));

  // A's socket to peer 2, port 7: C sees it coming from peer 1, port 7, not a reply.
  auto st = run(io, a->conn.open_uni());
  ASSERT_TRUE(st && *st);
  const std::string messages = b({3, 'a', 'b', 'c', 0});
  auto w = run(io, (*st)->write_all(ruvo_common::Bytes::copy_from(
                       b({0x40, 0x54, 0}) + socket_hello(address(2, 7, false), 3, -1) + messages)));
  ASSERT_TRUE(w && *w);
  ASSERT_TRUE((*st)->finish());
  EXPECT_EQ(hex(read_uni(*c)),
            hex(b({0x40, 0x54, 0}) + socket_hello(address(1, 7, false), 3, -1) + messages));
  auto ev = pump_event(io, server, "room_socket_stream");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["to"], 2);
  EXPECT_EQ((*ev)["fin"], true);

  // Datagrams both ways: the reply flag stays, the peer id becomes the sender's.
  const std::string tail = b({0, 7, 'h', 'i'});
  ASSERT_TRUE(a->conn.send_datagram(
      ruvo_common::Bytes::copy_from(b({0, 2}) + uint_mp(address(2, 7, false)) + tail)));
  auto d = next_datagram(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), hex(b({0, 2}) + uint_mp(address(1, 7, false)) + tail));
  ASSERT_TRUE(c->conn.send_datagram(
      ruvo_common::Bytes::copy_from(b({0, 2}) + uint_mp(address(1, 7, true)) + tail)));
  d = next_datagram(*a);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), hex(b({0, 2}) + uint_mp(address(2, 7, true)) + tail));
}

TEST_F(RoomSocketTest, ScriptedFaultsOnSocketStreams) {
  start({"--allow-unsigned"});
  auto token = unsigned_token(claims(R"("r")"));
  auto a = open(hello(token, "r"));
  ASSERT_TRUE(a) << a.error();
  expect_next(*a, kOk + joined("r", 1, "cust"));

  // 20,000,000 announced and sent, then a normal, an empty and a partial message, then FIN.
  auto id = server.send(
      {{"cmd", "room_socket_stream"},
       {"address", address(5, 1, false)},
       {"parts", json::parse(R"([{"announce": 20000000}, {"message": "6869"}, {"message": ""},
                                  {"raw": "056162"}])")}});
  const std::string head = b({0x40, 0x54, 0}) + socket_hello(address(5, 1, false), 0, 0);
  std::string got = read_uni(*a);
  auto reply = server.wait_reply(id, 5s);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  const std::string after = b({2, 'h', 'i', 0, 5, 'a', 'b'});
  ASSERT_EQ(got.size(), head.size() + 5 + 20000000 + after.size());
  EXPECT_EQ(hex(got.substr(0, head.size() + 5)), hex(head + b({0xCE, 0x01, 0x31, 0x2D, 0x00})));
  EXPECT_EQ(hex(got.substr(got.size() - after.size())), hex(after));

  // STOP_SENDING on the client's next socket streams.
  ASSERT_EQ(command({{"cmd", "room_stop_socket_streams"}, {"code", 9}})["ok"], true);
  auto st = run(io, a->conn.open_uni());
  ASSERT_TRUE(st && *st);
  auto w = run(io, (*st)->write_all(ruvo_common::Bytes::copy_from(
                       b({0x40, 0x54, 0}) + socket_hello(address(5, 1, false), 0, 0))));
  ASSERT_TRUE(w && *w);
  auto stopped = run(io, (*st)->stopped());
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(**stopped, std::optional<std::uint64_t>(9));
}

// The generated certificate, read by OpenSSL: ECDSA P-256, at most 14 days, its hash in the
// ready line.
TEST(TestServerCertificate, IsOneABrowserCanPin) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start({"--mode", "room"})) << server.error();
  auto sh = [](const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = ::pclose(f);
    return out + "\nrc=" + std::to_string(WEXITSTATUS(rc));
  };
  const std::string cert = server.cert_path();
  auto text = sh("openssl x509 -in " + cert + " -noout -text");
  EXPECT_NE(text.find("id-ecPublicKey"), std::string::npos) << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
  // Expires within 14 days, but not within 12.
  EXPECT_NE(sh("openssl x509 -in " + cert + " -noout -checkend 1209600").find("rc=1"),
            std::string::npos);
  EXPECT_NE(sh("openssl x509 -in " + cert + " -noout -checkend 1036800").find("rc=0"),
            std::string::npos);
  auto fp = sh("openssl x509 -in " + cert + " -noout -fingerprint -sha256");
  auto eq = fp.find('=');
  ASSERT_NE(eq, std::string::npos) << fp;
  std::string want;
  for (char c : fp.substr(eq + 1, 95)) {
    if (c != ':') want.push_back(static_cast<char>(std::tolower(c)));
  }
  EXPECT_EQ(server.ready().value("cert_sha256", ""), want);
}

}  // namespace
