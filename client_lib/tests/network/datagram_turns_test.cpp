// The receiving side of voice datagrams against the loopback room server, with the receiving
// member's pool on an event loop the test drives itself, so that it can count the loop's turns:
// a datagram goes from the connection to the room's worker without a task made for it, and the
// worker waits on its command queue and its session with one wait.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/datagram/datagram.hpp>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using downstream::RoomStatus;
namespace datagram = ruvo_common::datagram;

std::vector<std::uint8_t> voice(std::uint32_t seq) {
  datagram::MediaHeader header{ruvo_common::api::PeerId(0), {}};
  datagram::audio::AudioContent audio;
  audio.sequence_number = seq;
  audio.payload = ruvo_common::Bytes::copy_from(std::string_view("opus frame"));
  std::vector<std::uint8_t> out{0x00};
  EXPECT_TRUE(datagram::Datagram::make_audio(header, audio).serialize(out));
  return out;
}

struct DatagramReceiver : RoomServerFixture {
  // The receiving member: its pool runs on `io`, which only this thread runs.
  asio::io_context io;
  std::shared_ptr<connection_pool::ConnectionPool> receiver_pool;
  Collector receiver_seen, sender_seen;
  std::shared_ptr<room::Room> receiver, sender;
  std::size_t turns = 0;

  void SetUp() override {
    RoomServerFixture::SetUp();
    if (HasFatalFailure()) return;
    receiver_pool = connection_pool::ConnectionPool::create(io.get_executor());
    receiver =
        room::Room::create(receiver_pool, std::nullopt, hello_for(direct_token(server.port())),
                           std::make_shared<room::NoFilter>(), receiver_seen.downstream());
    ASSERT_TRUE(drive([&] { return receiver->own_peer_id().has_value(); }));
    sender = room::Room::create(pool, std::nullopt, hello_for(direct_token(server.port())),
                                std::make_shared<room::NoFilter>(), sender_seen.downstream());
    ASSERT_TRUE(drive([&] { return sender->own_peer_id().has_value(); }));
    const std::string peer = std::to_string(sender->own_peer_id()->value);
    ASSERT_TRUE(drive([&] {
      for (const auto& e : receiver_seen.events()) {
        if (e.find(R"("PeerJoined":{"peer_id":)" + peer) != std::string::npos) return true;
      }
      return false;
    }));
  }
  void TearDown() override {
    if (receiver) receiver->close();
    if (sender) sender->close();
    if (receiver_pool) {
      receiver_pool->shutdown();
      io.restart();
      io.run_for(std::chrono::milliseconds(200));
    }
    RoomServerFixture::TearDown();
  }

  // Runs the receiver's loop until `done`, counting the handlers it runs.
  bool drive(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      turns += io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// One datagram at a time, each awaited before the next: the loop turns per datagram stay at
// the few that reading a packet, waking the worker and acknowledging take. Two tasks spawned
// for every wait of the datagram source and of the worker cost twice as many and more.
TEST_F(DatagramReceiver, ADatagramCostsAFewTurnsOfThePoolsLoop) {
  constexpr std::uint32_t kCount = 200;
  std::uint32_t received = 0;
  // The first ones settle the connection (acknowledgement pace, congestion window).
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    ASSERT_TRUE(sender->send_datagram(voice(seq)));
    ASSERT_TRUE(drive([&] { return receiver_seen.media().size() > seq; }));
  }
  turns = 0;
  for (std::uint32_t seq = 20; seq < 20 + kCount; ++seq) {
    ASSERT_TRUE(sender->send_datagram(voice(seq)));
    // Loopback may still lose one: it is not waited for long.
    if (drive([&] { return receiver_seen.media().size() > 20 + received; },
              std::chrono::milliseconds(500))) {
      ++received;
    }
  }
  ASSERT_GE(received, kCount * 9 / 10);
  const double per_datagram = static_cast<double>(turns) / received;
  EXPECT_LE(per_datagram, 5.0) << turns << " turns for " << received << " datagrams";
}

// A burst read in one go reaches the callback whole and in the order it was sent.
TEST_F(DatagramReceiver, ABurstArrivesWholeAndInOrder) {
  constexpr std::uint32_t kBurst = 64;
  for (std::uint32_t seq = 0; seq < kBurst; ++seq) ASSERT_TRUE(sender->send_datagram(voice(seq)));
  ASSERT_TRUE(drive([&] { return receiver_seen.media().size() >= kBurst; }));
  const auto media = receiver_seen.media();
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(media[i].parsed.kind, datagram::Kind::Audio);
    EXPECT_EQ(media[i].parsed.audio.sequence_number, i);
    EXPECT_EQ(media[i].peer_id, sender->own_peer_id()->value);
  }
}

// Counts, for each datagram it is asked to open, whether anything else still held its body.
class OwnershipProbe final : public room::RpcFilter {
 public:
  using Bytes = ruvo_common::Bytes;
  using PeerId = ruvo_common::api::PeerId;
  std::optional<Bytes> outgoing_user_data(Bytes d) override { return d; }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes d) override { return d; }
  std::optional<Bytes> outgoing_message(Bytes d) override { return d; }
  std::optional<Bytes> incoming_message(PeerId, Bytes d) override { return d; }
  std::expected<Bytes, std::string> open_datagram(PeerId, Bytes body) override {
    ++(body.sole_owner_data() != nullptr ? sole : shared);
    return body;
  }
  std::atomic<int> sole{0};
  std::atomic<int> shared{0};
};

// The receive path hands a datagram on by moves, from the connection's copy to the cipher,
// which can then open it where it lies instead of into an allocation of its own.
TEST_F(DatagramReceiver, AReceivedDatagramReachesTheCipherUnshared) {
  auto probe = std::make_shared<OwnershipProbe>();
  Collector seen;
  auto member = room::Room::create(pool, std::nullopt, hello_for(direct_token(server.port())),
                                   probe, seen.downstream());
  ASSERT_TRUE(drive([&] { return member->own_peer_id().has_value(); }));
  for (std::uint32_t seq = 0; seq < 20; ++seq) ASSERT_TRUE(sender->send_datagram(voice(seq)));
  ASSERT_TRUE(drive([&] { return seen.media().size() >= 15; }));
  member->close();
  EXPECT_GE(probe->sole.load(), 15);
  EXPECT_EQ(probe->shared.load(), 0);
}

}  // namespace
}  // namespace ruvo_client_lib::testing
