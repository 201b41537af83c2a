// How long a room's connection lives, against the loopback room server: a quiet room keeps its
// place for as long as its server answers and notices when the server stops, and a connection
// ends with the session it carried, once what was written on it has arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <string>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using namespace std::chrono_literals;
using downstream::RoomStatus;
using room::Room;
using vesk_testing::json;

const Status kJoined{RoomStatus::Joined, ""};
const Status kLost{RoomStatus::Joining, "connection lost"};
// How the client closes the connection of a session that is over.
const std::string kSessionClosedByClient =
    "closed by peer: webtransport session was closed (code 256)";

struct Member {
  Collector collector;
  std::shared_ptr<Room> room;
  std::uint32_t peer_id = 0;

  std::size_t count_events(const std::string& needle) const {
    auto events = collector.events();
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.find(needle) != std::string::npos; });
  }
};

struct QuietRoom : RoomServerFixture {
  // A member of room "r" on `at` (uid `uid`), once it knows its peer id; null, with a failure
  // recorded, when it does not join.
  std::unique_ptr<Member> joined(vesk_testing::TestServer& at, const std::string& uid) {
    auto m = std::make_unique<Member>();
    const std::string token =
        unsigned_token(R"({"uid":")" + uid + R"(","cid":"c","rid":"r",)" + R"("adr":"127.0.0.1:)" +
                       std::to_string(at.port()) + R"(","aud":"sfu"})");
    m->room = Room::create(pool, std::nullopt, hello_for(token), std::make_shared<room::NoFilter>(),
                           m->collector.downstream());
    if (!m->collector.wait([&] {
          const auto& s = m->collector.statuses_locked();
          return s.size() == 2 && s.back() == kJoined;
        }) ||
        !eventually([&] { return m->room->own_peer_id().has_value(); })) {
      ADD_FAILURE() << uid << " did not join";
      return nullptr;
    }
    m->peer_id = m->room->own_peer_id()->value;
    return m;
  }

  static json connections(vesk_testing::TestServer& at) {
    return at.command({{"cmd", "connections"}})["connections"];
  }
  static std::size_t open_connections(vesk_testing::TestServer& at) {
    auto list = connections(at);
    return std::count_if(list.begin(), list.end(),
                         [](const json& c) { return !c["closed"].get<bool>(); });
  }
};

// Sockets of this process (the connections' UDP sockets among them).
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(QuietRoom, MembersKeepTheirPlaceWhileTheServerAnswersAndNoticeWhenItStops) {
  // Seconds: a PING and its answer must make it within two thirds of it on a busy machine.
  constexpr std::chrono::milliseconds kServerIdle = 2s;
  vesk_testing::TestServer quiet_server;
  ASSERT_TRUE(quiet_server.start({"--mode", "room", "--allow-unsigned", "--idle-timeout-ms",
                                  std::to_string(kServerIdle.count())}))
      << quiet_server.error();
  auto a = joined(quiet_server, "a");
  auto b = joined(quiet_server, "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->collector.wait_event("PeerJoined"));

  // Nothing is sent for several of the server's idle timeouts: no status changes.
  EXPECT_FALSE(
      a->collector.wait([&] { return a->collector.statuses_locked().size() > 2; }, 3 * kServerIdle))
      << a->collector.statuses().back();
  EXPECT_EQ(b->collector.statuses().size(), 2u) << b->collector.statuses().back();
  for (Member* m : {a.get(), b.get()}) {
    EXPECT_EQ(m->room->own_peer_id()->value, m->peer_id);
    EXPECT_EQ(m->count_events("PeerLeft"), 0u);
  }
  EXPECT_EQ(a->count_events("PeerJoined"), 1u);
  EXPECT_EQ(b->count_events("PeerJoined"), 1u);
  auto state = quiet_server.command({{"cmd", "room_state"}});
  ASSERT_EQ(state["rooms"].size(), 1u) << state.dump();
  std::vector<std::uint32_t> ids;
  for (const auto& p : state["rooms"][0]["peers"]) ids.push_back(p["peer_id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{a->peer_id, b->peer_id}));
  EXPECT_EQ(connections(quiet_server).size(), 2u);
  EXPECT_EQ(open_connections(quiet_server), 2u);

  // The server stops answering: the PINGs go unanswered and do not hold the connections open.
  quiet_server.pause();
  const auto paused_at = std::chrono::steady_clock::now();
  for (Member* m : {a.get(), b.get()}) {
    EXPECT_TRUE(m->collector.wait(
        [&] {
          const auto& s = m->collector.statuses_locked();
          return std::find(s.begin(), s.end(), kLost) != s.end();
        },
        30s))
        << "still " << m->collector.statuses().back();
  }
  std::printf("[ lost after] %.2f s with a server idle timeout of %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - paused_at).count(),
              std::chrono::duration<double>(kServerIdle).count());
  quiet_server.resume();
}

// Twenty rooms joined and closed one after the other, each on a connection of its own.
TEST_F(QuietRoom, ClosedRoomsLeaveNoConnectionOpen) {
  constexpr int kRooms = 20;
  const std::size_t sockets_before = open_sockets();
  for (int i = 0; i < kRooms; ++i) {
    auto m = joined(server, "u" + std::to_string(i));
    ASSERT_TRUE(m);
    m->room->close();
    ASSERT_TRUE(m->collector.wait(
        [&] { return m->collector.statuses_locked().back().status == RoomStatus::Closed; }));
  }
  // Well before the idle timeout of 30 s would have ended them.
  EXPECT_TRUE(eventually([&] { return open_connections(server) == 0; }, 10s))
      << connections(server).dump();
  auto list = connections(server);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kRooms));
  EXPECT_EQ(
      std::count_if(list.begin(), list.end(),
                    [](const json& c) { return c.value("error", "") == kSessionClosedByClient; }),
      kRooms)
      << list.dump();
  EXPECT_TRUE(eventually([&] {
    auto counts = pool->table_counts();
    return counts && counts->connected == 0 && counts->connecting == 0;
  }));
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets_before; }))
      << open_sockets() << " sockets, " << sockets_before << " before";
}

// Every way a session ends while its connection could go on ends the connection too.
TEST_F(QuietRoom, ASessionThatEndsTakesItsConnectionAlong) {
  enum class End { LastHandleDropped, ServerEndsTheRoomStream };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"the last handle of the room dropped", End::LastHandleDropped},
      {"the server ends the room stream, the room joins again", End::ServerEndsTheRoomStream},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = joined(server, "e" + std::to_string(++round));
    ASSERT_TRUE(m);
    const std::size_t conn = connections(server).back()["conn"];
    if (c.end == End::LastHandleDropped) {
      m->room.reset();
    } else {
      auto sent =
          server.command({{"cmd", "room_send"}, {"conn", conn}, {"data", ""}, {"fin", true}});
      ASSERT_EQ(sent["ok"], true) << sent.dump();
      ASSERT_TRUE(m->collector.wait([&] {
        const auto& s = m->collector.statuses_locked();
        return s.size() >= 4 && s.back() == kJoined;
      })) << m->collector.statuses().back();
      EXPECT_EQ(m->collector.statuses()[2], kLost);
    }
    auto closed =
        server.wait_event("closed", 10s, [&](const json& e) { return e["conn"] == conn; });
    ASSERT_TRUE(closed) << "connection " << conn << " is still open";
    EXPECT_EQ((*closed)["error"], kSessionClosedByClient);
    if (m->room) {
      EXPECT_EQ(open_connections(server), 1u);  // the new session's
      m->room->close();
    }
  }
}

// A call the room took before its close goes out before the connection closes.
TEST_F(QuietRoom, AMessageSentRightBeforeTheCloseArrives) {
  auto a = joined(server, "a");
  auto b = joined(server, "b");
  ASSERT_TRUE(a && b);
  const std::string text(100'000, 'x');  // more than one flight of packets
  a->room->send_rpc(R"({"SendMessage": {"peer_ids": [)" + std::to_string(b->peer_id) +
                    R"(], "message": ")" + text + R"("}})");
  a->room->close();
  EXPECT_TRUE(b->collector.wait_event(text));
  auto closed = server.wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["error"], kSessionClosedByClient);
}

}  // namespace
}  // namespace ruvo_client_lib::testing
