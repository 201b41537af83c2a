// Rooms whose server is hard to reach, against the loopback room server: a member behind a path
// that loses and delays packets keeps sending voice, and a server that stops answering for a
// while (its process stopped, or the path dark) and answers again within the idle timeout keeps
// its rooms; a call made meanwhile arrives, and joins work again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <string>
#include <thread>
#include <vesk_testing/impaired_path.hpp>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using namespace std::chrono_literals;
using downstream::RoomStatus;
using room::Room;
using vesk_testing::ImpairedPath;
using vesk_testing::json;
namespace datagram = ruvo_common::datagram;

const Status kImpairedJoined{RoomStatus::Joined, ""};

struct ImpairedMember {
  Collector collector;
  std::shared_ptr<Room> room;
  std::uint32_t peer_id = 0;
  bool lost_connection() const {
    for (const auto& s : collector.statuses()) {
      if (s.status != RoomStatus::Joined && s.reason != "initial connect") return true;
    }
    return false;
  }
};

// A voice datagram of `size` bytes (prefix included) from sender 0, numbered `seq`.
std::vector<std::uint8_t> impaired_voice(std::uint32_t seq, std::size_t size) {
  datagram::MediaHeader header{ruvo_common::api::PeerId(0), {}};
  datagram::audio::AudioContent audio;
  audio.sequence_number = seq;
  std::vector<std::uint8_t> out{0x00};
  audio.payload = ruvo_common::Bytes::copy_from(std::string_view("x"));
  (void)datagram::Datagram::make_audio(header, audio).serialize(out);
  const std::size_t overhead = out.size() + 2;  // a longer payload takes a 2-byte length
  out.assign(1, 0x00);
  audio.payload = ruvo_common::Bytes::from_vector(std::vector<std::uint8_t>(size - overhead, 0));
  (void)datagram::Datagram::make_audio(header, audio).serialize(out);
  return out;
}

struct ImpairedRoom : RoomServerFixture {
  // A member of room "r" joined through `port` (the server's, or a path's in front of it).
  std::unique_ptr<ImpairedMember> join_via(std::uint16_t port, const std::string& uid) {
    auto m = std::make_unique<ImpairedMember>();
    const std::string token =
        unsigned_token(R"({"uid":")" + uid + R"(","cid":"c","rid":"r","adr":"127.0.0.1:)" +
                       std::to_string(port) + R"(","aud":"sfu"})");
    m->room = Room::create(pool, std::nullopt, hello_for(token), std::make_shared<room::NoFilter>(),
                           m->collector.downstream());
    if (!m->collector.wait(
            [&] {
              const auto& s = m->collector.statuses_locked();
              return !s.empty() && s.back() == kImpairedJoined;
            },
            30s) ||
        !eventually([&] { return m->room->own_peer_id().has_value(); })) {
      ADD_FAILURE() << uid << " did not join";
      return nullptr;
    }
    m->peer_id = m->room->own_peer_id()->value;
    return m;
  }
};

// A talker sends 1014-byte datagrams 100 times a second through a path that loses 10 % of the
// packets each way and holds each 50 ms, for a minute-long call: its connection never goes
// quiet, it keeps its place, and the listener hears it in every second (as much as the path's
// congestion window lets out, about a quarter of it). A lost PING or acknowledgement once cost a
// second of silence, 3 to 9 times a minute; the path's losses (seeded) hold a burst of five in
// seven packets at about second 35, which PINGs that backed off at once made 3 s of silence.
TEST_F(ImpairedRoom, ATalkerBehindALossyPathKeepsSending) {
  ImpairedPath path(server.port(), {.loss = 0.10, .one_way = 50ms});
  ASSERT_NE(path.port(), 0);
  auto talker = join_via(path.port(), "talker");
  auto listener = join_via(server.port(), "listener");
  ASSERT_TRUE(talker && listener);
  ASSERT_TRUE(talker->collector.wait_event("PeerJoined"));

  constexpr int kSeconds = 60, kRate = 100;
  std::vector<std::uint64_t> up_per_second, heard_per_second;
  auto next = std::chrono::steady_clock::now();
  for (int s = 0; s < kSeconds; ++s) {
    for (int i = 0; i < kRate; ++i) {
      ASSERT_TRUE(talker->room->send_datagram(impaired_voice(s * kRate + i, 1014)));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    up_per_second.push_back(path.counts().up);
    heard_per_second.push_back(listener->collector.media().size());
  }
  for (std::size_t s = 1; s < up_per_second.size(); ++s) {
    EXPECT_GT(up_per_second[s], up_per_second[s - 1]) << "nothing went out in second " << s + 1;
    EXPECT_GT(heard_per_second[s], heard_per_second[s - 1]) << "nothing heard in second " << s + 1;
  }
  EXPECT_FALSE(talker->lost_connection()) << talker->collector.statuses().back();
  const std::size_t heard = listener->collector.media().size();
  const auto dropped = talker->room->dropped_datagrams();
  const auto counts = path.counts();
  std::printf("[ lossy path ] sent %d, heard %zu, unsent %llu; path up %llu lost %llu\n",
              kSeconds * kRate, heard, static_cast<unsigned long long>(dropped.unsent),
              static_cast<unsigned long long>(counts.up),
              static_cast<unsigned long long>(counts.up_lost));
  EXPECT_GT(heard, kSeconds * kRate / 5u);
}

// Sequence numbers of the media `m` heard (from the one talker, under any peer id it had).
std::vector<std::uint32_t> impaired_heard(const ImpairedMember& m) {
  std::vector<std::uint32_t> seqs;
  for (const auto& d : m.collector.media()) seqs.push_back(d.parsed.audio.sequence_number);
  return seqs;
}

// A talker goes on while its server is stopped: no more than the send buffer's 1,048,576 bytes
// wait for it, the oldest beyond that are dropped and counted, and once the server answers
// again what waited arrives; nothing arrives that was sent long before the newest.
TEST_F(ImpairedRoom, WhatWaitsForAStoppedServerIsBoundedAndTheRestCounted) {
  auto talker = join_via(server.port(), "talker");
  auto listener = join_via(server.port(), "listener");
  ASSERT_TRUE(talker && listener);
  ASSERT_TRUE(listener->collector.wait_event("PeerJoined"));
  constexpr std::uint32_t kSent = 20'000;
  constexpr std::size_t kSize = 1014;
  constexpr std::size_t kHeld = ruvo_common::quic::TransportConfig{}.datagram_send_buffer / kSize;

  server.pause();
  for (std::uint32_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE(talker->room->send_datagram(impaired_voice(i, kSize)));
  }
  // Those already in flight when the server stopped, and a full buffer, wait; the rest are
  // counted at once.
  EXPECT_TRUE(eventually([&] {
    return talker->room->dropped_datagrams().unsent >= kSent - 2 * kHeld;
  })) << talker->room->dropped_datagrams().unsent
      << " unsent";
  server.resume();

  // Every datagram either reached the listener or was counted (nothing is lost on loopback but
  // what the path's buffers drop, which the connection declares lost).
  auto accounted = [&] {
    const auto writer = talker->room->session_writer()->get();
    const std::uint64_t lost = writer ? writer->connection_stats().datagrams_lost : 0;
    return impaired_heard(*listener).size() + talker->room->dropped_datagrams().unsent + lost >=
           kSent;
  };
  ASSERT_TRUE(eventually(accounted, 30s)) << impaired_heard(*listener).size() << " heard, "
                                          << talker->room->dropped_datagrams().unsent << " unsent";
  const auto heard = impaired_heard(*listener);
  const std::uint64_t unsent = talker->room->dropped_datagrams().unsent;
  EXPECT_LE(heard.size() + unsent, kSent);
  EXPECT_LE(heard.size(), kHeld + 100) << "more waited than the buffer holds";
  // The newest waited; of the older ones only those in flight before the stop came later.
  const std::size_t old = std::count_if(heard.begin(), heard.end(),
                                        [&](std::uint32_t s) { return s < kSent - 2 * kHeld; });
  EXPECT_LE(old, 100u);
  EXPECT_FALSE(talker->lost_connection()) << talker->collector.statuses().back();
}

// The server ends the talker's connection in the middle of a burst: the talker rejoins on a new
// one, and each datagram it sent either arrived or is counted as unsent, those its old
// connection still held and those sent while it had none among them. Not counted: those on
// their way when the server closed the connection (sent, and lost with it).
TEST_F(ImpairedRoom, ADatagramSentIntoAReconnectArrivesOrIsCounted) {
  auto talker = join_via(server.port(), "talker");
  auto listener = join_via(server.port(), "listener");
  ASSERT_TRUE(talker && listener);
  ASSERT_TRUE(listener->collector.wait_event("PeerJoined"));
  const auto conns = server.command({{"cmd", "connections"}})["connections"];
  ASSERT_EQ(conns.size(), 2u);
  const auto talker_conn = conns[0]["conn"];
  constexpr std::uint32_t kSent = 20'000;
  constexpr std::size_t kSize = 200;
  std::uint32_t rejoined_at = 0;
  for (std::uint32_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE(talker->room->send_datagram(impaired_voice(i, kSize)));
    if (i == 2'000) {
      ASSERT_EQ(server.command({{"cmd", "close"}, {"conn", talker_conn}, {"code", 1}})["ok"], true);
    }
    // Slow enough for the reconnect to happen within the burst.
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    if (!rejoined_at && talker->collector.statuses().size() >= 4) rejoined_at = i;
  }
  ASSERT_NE(rejoined_at, 0u) << "the burst ended before the talker rejoined";
  constexpr std::uint32_t kOnTheirWay = 1'000;  // at most, when the server closed it
  auto accounted = [&] {
    return impaired_heard(*listener).size() + talker->room->dropped_datagrams().unsent +
               kOnTheirWay >=
           kSent;
  };
  EXPECT_TRUE(eventually(accounted, 30s)) << impaired_heard(*listener).size() << " heard, "
                                          << talker->room->dropped_datagrams().unsent << " unsent";
  const std::size_t heard = impaired_heard(*listener).size();
  const std::uint64_t unsent = talker->room->dropped_datagrams().unsent;
  EXPECT_LE(heard + unsent, kSent);
  std::printf("[ reconnect ] rejoined at datagram %u; %zu heard, %llu unsent, %llu neither\n",
              rejoined_at, heard, static_cast<unsigned long long>(unsent),
              static_cast<unsigned long long>(kSent - heard - unsent));
}

// The server stops answering for 10 s, within its idle timeout, and answers again: the quiet
// room's members keep their places, a call made meanwhile and one made afterwards arrive, and a
// new member joins. Stopped one way or the other, both at once: its process stopped (what
// reached it waits in its socket), or the path to it dark (what was sent is lost).
TEST_F(ImpairedRoom, AServerThatAnswersAgainWithinTheIdleTimeoutKeepsItsRooms) {
  enum class Stop { Process, DarkPath };
  struct Outage {
    const char* what;
    Stop stop;
    vesk_testing::TestServer server;
    std::unique_ptr<ImpairedPath> a_path, b_path;
    std::unique_ptr<ImpairedMember> a, b;
  };
  Outage outages[] = {{"its process stopped", Stop::Process, {}, {}, {}, {}, {}},
                      {"the path to it dark", Stop::DarkPath, {}, {}, {}, {}, {}}};
  constexpr auto kOutage = 10s;  // the loopback server's idle timeout is 30 s
  auto send = [](ImpairedMember& from, const ImpairedMember& to, const std::string& text) {
    from.room->send_rpc(R"({"SendMessage": {"peer_ids": [)" + std::to_string(to.peer_id) +
                        R"(], "message": ")" + text + R"("}})");
  };
  for (auto& o : outages) {
    SCOPED_TRACE(o.what);
    ASSERT_TRUE(o.server.start({"--mode", "room", "--allow-unsigned"})) << o.server.error();
    o.a_path = std::make_unique<ImpairedPath>(o.server.port(), ImpairedPath::Impairment{});
    o.b_path = std::make_unique<ImpairedPath>(o.server.port(), ImpairedPath::Impairment{});
    o.a = join_via(o.a_path->port(), std::string("a ") + o.what);
    o.b = join_via(o.b_path->port(), std::string("b ") + o.what);
    ASSERT_TRUE(o.a && o.b);
    ASSERT_TRUE(o.a->collector.wait_event("PeerJoined"));
  }
  for (auto& o : outages) {
    if (o.stop == Stop::Process) {
      o.server.pause();
    } else {
      o.a_path->set_dark(true);
      o.b_path->set_dark(true);
    }
  }
  std::this_thread::sleep_for(kOutage / 2);  // the outage itself: nothing to wait for
  for (auto& o : outages) send(*o.a, *o.b, "during the outage");
  std::this_thread::sleep_for(kOutage / 2);
  for (auto& o : outages) {
    o.server.resume();
    o.a_path->set_dark(false);
    o.b_path->set_dark(false);
  }
  std::this_thread::sleep_for(3s);
  for (auto& o : outages) send(*o.a, *o.b, "after the outage");
  for (auto& o : outages) {
    SCOPED_TRACE(o.what);
    EXPECT_TRUE(o.b->collector.wait_event("during the outage", 20s)) << "the call was lost";
    EXPECT_TRUE(o.b->collector.wait_event("after the outage", 20s)) << "the message was lost";
    auto c_member = join_via(o.server.port(), std::string("c ") + o.what);
    EXPECT_TRUE(c_member) << "no one joins any more";
    for (ImpairedMember* m : {o.a.get(), o.b.get()}) {
      EXPECT_FALSE(m->lost_connection()) << m->collector.statuses().back();
      EXPECT_EQ(m->room->own_peer_id()->value, m->peer_id);
    }
  }
}

// The server stops answering for longer than the idle timeout: the rooms lose their
// connections, and get back in once the server accepts joins again.
TEST_F(ImpairedRoom, ARoomThatLostItsConnectionGetsBackIn) {
  vesk_testing::TestServer brief;
  ASSERT_TRUE(brief.start({"--mode", "room", "--allow-unsigned", "--idle-timeout-ms", "2000"}))
      << brief.error();
  auto a = join_via(brief.port(), "a");
  auto b = join_via(brief.port(), "b");
  ASSERT_TRUE(a && b);
  brief.pause();
  for (ImpairedMember* m : {a.get(), b.get()}) {
    EXPECT_TRUE(m->collector.wait(
        [&] { return m->collector.statuses_locked().back().reason == "connection lost"; }, 20s))
        << m->collector.statuses().back();
  }
  std::this_thread::sleep_for(5s);  // joins fail meanwhile
  brief.resume();
  for (ImpairedMember* m : {a.get(), b.get()}) {
    EXPECT_TRUE(m->collector.wait(
        [&] { return m->collector.statuses_locked().back() == kImpairedJoined; }, 40s))
        << "still " << m->collector.statuses().back();
  }
  // Joined anew: under new peer ids (the server counts them over its life).
  ASSERT_TRUE(eventually([&] {
    return a->room->own_peer_id() && b->room->own_peer_id() &&
           a->room->own_peer_id()->value != a->peer_id &&
           b->room->own_peer_id()->value != b->peer_id;
  }));
  a->room->send_rpc(R"({"SendMessage": {"peer_ids": [)" +
                    std::to_string(b->room->own_peer_id()->value) + R"(], "message": "back in"}})");
  EXPECT_TRUE(b->collector.wait_event("back in", 20s));
}

}  // namespace
}  // namespace ruvo_client_lib::testing
