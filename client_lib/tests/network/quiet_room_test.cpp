// How long a room's connection lives, against the loopback room server: a quiet room keeps its
// place for as long as its server answers and notices when the server stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

TEST_F(QuietRoom, MembersKeepTheirPlaceWhileTheServerAnswersAndNoticeWhenItStops) {
  constexpr auto kServerIdle = 500ms;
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
      a->collector.wait([&] { return a->collector.statuses_locked().size() > 2; }, 8 * kServerIdle))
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

}  // namespace
}  // namespace ruvo_client_lib::testing
