// The C++ side of the Python room benchmarks: against a room server the caller started, it
// joins and exchanges voice datagrams with the room client as the Python scripts do through
// the module, so that both are measured on the same server, interleaved in the same run.
//
// Commands come on stdin, one a line (tokens name the server and stay off the command line);
// each answers with one JSON line on stdout:
//   join ROOM TOKEN             {"status_ms":..,"event_ms":..}: from Room::create to the
//                               "joined" status, and to the room's "Joined" event, which is
//                               when the Python join result resolves; the room is then closed
//   pair ROOM TOKEN_A TOKEN_B   {"sender":ID}: joins a sender and a receiver to ROOM
//   pings SIZE COUNT            {"bytes":..,"lost":..,"ms":[..]}: COUNT round trips of one
//                               SIZE-byte audio payload each, sender to server to receiver
// A command that fails ends the program with status 1 and a message on stderr.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/build_platform.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/json/write.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ruvo_client_lib;
namespace datagram = ruvo_common::datagram;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;
using PoolHandle = std::shared_ptr<connection_pool::ConnectionPool>;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeout = std::chrono::seconds(1);

// What a room's callback hands to the waiting thread. Shared with the callback, which the
// room's task may still call after the waiting thread is done with the room.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mutex;
  std::condition_variable cv;
  bool joined_status = false;
  std::optional<std::uint32_t> own_peer_id;  // from the "Joined" event
  bool peer_joined = false;
  std::optional<std::string> closed;
  std::deque<Bytes> datagrams;

  template <class Pred>
  bool wait(std::chrono::steady_clock::duration timeout, Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred() || closed.has_value(); }) &&
           !closed.has_value();
  }

  Downstream downstream() {
    return Downstream([self = shared_from_this()](DownstreamMessage message) {
      self->receive(std::move(message));
    });
  }

  void receive(DownstreamMessage message) {
    std::lock_guard lock(mutex);
    if (auto* s = std::get_if<DownstreamMessage::Status>(&message.value)) {
      if (s->status == downstream::RoomStatus::Joined) joined_status = true;
      if (s->status == downstream::RoomStatus::Closed) closed = s->reason;
    } else if (auto* rpc = std::get_if<DownstreamMessage::Rpc>(&message.value)) {
      auto value = ruvo_common::json::parse(rpc->text);
      const auto* object = value ? value->if_object() : nullptr;
      if (object == nullptr) return;
      if (const auto* joined = ruvo_common::json::find(*object, "Joined")) {
        const auto* body = joined->if_object();
        const auto* id = body ? ruvo_common::json::find(*body, "own_peer_id") : nullptr;
        if (id && id->type() == ruvo_common::json::Value::Type::UInt) {
          own_peer_id = static_cast<std::uint32_t>(id->as_u64());
        }
      }
      if (ruvo_common::json::find(*object, "PeerJoined")) peer_joined = true;
    } else if (auto* media = std::get_if<DownstreamMessage::Media>(&message.value)) {
      datagrams.push_back(std::move(media->datagram));
    } else {
      return;
    }
    cv.notify_all();
  }
};

// The hello the Python module builds for join_room(token=..., room_name=..., parameters=...).
ruvo_common::api::ruvo::room::HelloRoom hello_for(const std::string& token,
                                                  const std::string& room_name) {
  namespace json = ruvo_common::json;
  json::Object internal{{"allow_invalid_certificates", json::Value(true)},
                        {"allow_invalid_hostnames", json::Value(true)}};
  json::Object parameters{{"__internal", json::Value(std::move(internal))}};
  json::Object authorization{{"token", json::Value(token)},
                             {"room_id", json::Value(room_name)},
                             {"parameters", json::Value(std::move(parameters))}};
  auto hello = room::parse_authorization(json::write(json::Value(std::move(authorization))));
  if (!hello) {
    std::fprintf(stderr, "bad authorization\n");
    std::exit(1);
  }
  hello->platform_identifiers = {"zefp-2.0.0", std::string(ruvo_common::build_platform::kOs) + "-" +
                                                   std::string(ruvo_common::build_platform::kArch)};
  return std::move(*hello);
}

// Same gateway text the Python scripts pass ("127.0.0.1:1", made a URL); the direct tokens
// send the client straight to the server named in them.
const std::optional<std::string> kGateway = "https://127.0.0.1:1/";

struct JoinedRoom {
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<room::Room> room;
};

std::optional<JoinedRoom> join(const PoolHandle& pool, const std::string& token,
                               const std::string& room_name) {
  JoinedRoom r;
  r.room = room::Room::create(pool, kGateway, hello_for(token, room_name),
                              std::make_shared<room::NoFilter>(), r.inbox->downstream());
  if (!r.inbox->wait(kTimeout, [&] { return r.inbox->own_peer_id.has_value(); })) {
    std::fprintf(stderr, "join failed: %s\n", r.inbox->closed.value_or("timed out").c_str());
    return std::nullopt;
  }
  return r;
}

// An audio datagram from `sender` with no positions; the payload's first four bytes are the
// sequence number, so that each ping is told apart by its tail.
std::pair<Bytes, std::vector<std::uint8_t>> ping(std::uint32_t sender, std::uint32_t seq,
                                                 std::size_t size) {
  std::vector<std::uint8_t> payload(size, 0x55);
  for (std::size_t i = 0; i < 4 && i < size; ++i) payload[i] = std::uint8_t(seq >> (24 - 8 * i));
  datagram::MediaHeader header{ruvo_common::api::PeerId(sender), {}};
  datagram::audio::AudioContent audio;
  audio.sequence_number = seq;
  audio.timestamp = seq * 960;
  audio.payload = Bytes::copy_from(payload);
  std::vector<std::uint8_t> out{0x00};
  // A valid header and audio content into a growing vector: nothing that can fail.
  (void)datagram::Datagram::make_audio(header, audio).serialize(out);
  return {Bytes::from_vector(std::move(out)), std::move(payload)};
}

bool ends_with(const Bytes& data, const std::vector<std::uint8_t>& tail) {
  return data.size() >= tail.size() &&
         std::memcmp(data.data() + data.size() - tail.size(), tail.data(), tail.size()) == 0;
}

void print_list(const char* name, const std::vector<double>& values) {
  std::printf("\"%s\":[", name);
  for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ",%.4f" : "%.4f", values[i]);
  std::printf("]");
}

// The sender and receiver of the round trips, joined to one room.
struct Pair {
  JoinedRoom sender, receiver;
  std::uint32_t seq = 0;
};

// COUNT round trips of SIZE-byte payloads, one in flight: from send_datagram on the sender to
// the receiver's callback handing the datagram to this thread. Sends the media path refuses
// are counted apart from the lost ones.
void pings(Pair& pair, std::size_t size, int count) {
  const std::uint32_t sender = *pair.sender.inbox->own_peer_id;
  Inbox& inbox = *pair.receiver.inbox;
  std::vector<double> ms;
  int lost = 0;
  int refused = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto [data, tail] = ping(sender, ++pair.seq, size);
    bytes = data.size();
    const auto start = Clock::now();
    if (!pair.sender.room->send_datagram(data.span())) {
      ++refused;  // the media path would not take it: nothing to wait for
      continue;
    }
    bool got = false;
    std::unique_lock lock(inbox.mutex);
    while (!got) {
      if (!inbox.cv.wait_until(lock, start + kPingTimeout,
                               [&] { return !inbox.datagrams.empty(); })) {
        break;
      }
      got = ends_with(inbox.datagrams.front(), tail);
      inbox.datagrams.pop_front();  // a late earlier ping is dropped
    }
    const auto end = Clock::now();
    lock.unlock();
    if (got) {
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    } else {
      ++lost;
    }
  }
  std::printf("{\"bytes\":%zu,\"lost\":%d,\"refused\":%d,", bytes, lost, refused);
  print_list("ms", ms);
  std::printf("}\n");
}

// One join from Room::create to the "joined" status and to the "Joined" event; the room is
// closed afterwards. False when it does not join.
bool timed_join(const PoolHandle& pool, const std::string& room_name, const std::string& token) {
  auto shared = std::make_shared<Inbox>();
  Inbox& inbox = *shared;
  std::optional<Clock::time_point> status_at;
  // The hello is read from the authorization inside the timing, as join_room does.
  const auto start = Clock::now();
  auto r = room::Room::create(pool, kGateway, hello_for(token, room_name),
                              std::make_shared<room::NoFilter>(), inbox.downstream());
  // The status comes first; its time is taken when this thread sees it, as for the event.
  if (inbox.wait(kTimeout, [&] { return inbox.joined_status; })) status_at = Clock::now();
  if (!status_at || !inbox.wait(kTimeout, [&] { return inbox.own_peer_id.has_value(); })) {
    std::fprintf(stderr, "join failed: %s\n", inbox.closed.value_or("timed out").c_str());
    return false;
  }
  const auto end = Clock::now();
  r->close();
  std::printf("{\"status_ms\":%.4f,\"event_ms\":%.4f}\n",
              std::chrono::duration<double, std::milli>(*status_at - start).count(),
              std::chrono::duration<double, std::milli>(end - start).count());
  return true;
}

std::optional<Pair> join_pair(const PoolHandle& pool, const std::string& room_name,
                              const std::string& sender_token, const std::string& receiver_token) {
  auto a = join(pool, sender_token, room_name);
  if (!a) return std::nullopt;
  auto b = join(pool, receiver_token, room_name);
  if (!b) return std::nullopt;
  if (!a->inbox->wait(kTimeout, [&] { return a->inbox->peer_joined; })) {
    std::fprintf(stderr, "the sender never saw the receiver join\n");
    return std::nullopt;
  }
  return Pair{std::move(*a), std::move(*b)};
}

// Runs the commands on stdin until it ends; 1 at the first that fails, 2 on a bad command.
int serve(const PoolHandle& pool) {
  std::optional<Pair> pair;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, room_name, token, other;
    words >> command;
    bool ok = true;
    if (command == "join" && words >> room_name >> token) {
      ok = timed_join(pool, room_name, token);
    } else if (command == "pair" && words >> room_name >> token >> other) {
      if (pair) {
        pair->sender.room->close();
        pair->receiver.room->close();
      }
      pair = join_pair(pool, room_name, token, other);
      ok = pair.has_value();
      if (ok) std::printf("{\"sender\":%u}\n", *pair->sender.inbox->own_peer_id);
    } else if (std::size_t size = 0, count = 0;
               command == "pings" && pair && words >> size >> count) {
      pings(*pair, size, static_cast<int>(count));
    } else {
      std::fprintf(stderr, "bad command: %s\n", command.c_str());
      return 2;
    }
    if (!ok) return 1;
    std::fflush(stdout);
  }
  if (pair) {
    pair->sender.room->close();
    pair->receiver.room->close();
  }
  return 0;
}

}  // namespace

int main() {
  auto pool = connection_pool::ConnectionPool::create();
  if (!pool) {
    std::fprintf(stderr, "no connection pool\n");
    return 1;
  }
  const int status = serve(*pool);
  std::fflush(stdout);
  (*pool)->shutdown();
  return status;
}
