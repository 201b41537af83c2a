/*
 * Tests how the room's RPC filter turns incoming MessagePack room events into JSON text for the
 * application, and how it passes outgoing calls through a hook. The hook here is scripted: it
 * either returns its input or returns a fixed reply, and it records which peers it was shown. A
 * fixture builds a Room on a pool whose io_context is never run, so only the room's stored state
 * changes (its hello, own peer id and channel masks). Each check wraps that room in a fresh
 * RoomFilter view. Separate tests cover the free helpers for user data, authorization text and
 * unpacking a single value.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/msgpack/value.hpp>

namespace {

namespace room_api = ruvo_common::api::ruvo::room;
namespace msgpack = ruvo_common::msgpack;
using namespace ruvo_client_lib::room;
using ruvo_client_lib::connection_pool::ConnectionPool;
using ruvo_common::Bytes;
using ruvo_common::api::PeerId;
using Value = msgpack::Value;

// A filter whose answers the test sets, recording what it was given.
class ScriptedFilter : public RpcFilter {
 public:
  // Only read when pass_through is false. A nullopt here makes every hook call refuse its input,
  // which the tests below see as dropped events, empty user data or rejected calls.
  std::optional<Bytes> reply;  // returned by every operation; nullopt drops
  bool pass_through = true;    // ignore `reply` and return the input
  // Peer id and bytes of every incoming user data or message the hook was shown, in call order.
  // Tests clear it before checking a single call.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> incoming;

  // All four data hooks share this, so one switch controls them together. When passing through,
  // the input itself is returned.
  std::optional<Bytes> answer(Bytes in) { return pass_through ? std::optional<Bytes>(in) : reply; }
  std::optional<Bytes> outgoing_user_data(Bytes d) override { return answer(d); }
  std::optional<Bytes> incoming_user_data(PeerId p, Bytes d) override {
    incoming.emplace_back(p.value, d.to_vector());
    return answer(d);
  }
  std::optional<Bytes> outgoing_message(Bytes d) override { return answer(d); }
  std::optional<Bytes> incoming_message(PeerId p, Bytes d) override {
    incoming.emplace_back(p.value, d.to_vector());
    return answer(d);
  }
  // Records the ids the room filter reports as gone. The PeerLeft table test reads and clears it
  // per case.
  void peer_left(PeerId p) override { left.push_back(p.value); }
  std::vector<std::uint32_t> left;
};

Value str(const char* s) { return Value::string(s); }
Value bin(std::vector<std::uint8_t> b) { return Value::binary(std::move(b)); }
// Builds the one-entry map {name: payload} that room events take. Payload entries keep the order
// given, which the key-order case relies on to show that output is sorted.
Value event(const char* name, Value::Map payload) {
  return Value::map({{str(name), Value::map(std::move(payload))}});
}

// The delivered text alone.
std::optional<std::string> text_of(std::optional<ruvo_client_lib::downstream::Event> e) {
  // A dropped event stays nullopt, so cases can compare against an expected nullopt directly.
  if (!e) return std::nullopt;
  return std::move(e->text);
}

// A room on a pool whose executor never runs: its task never starts, its state is there.
struct RoomFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ConnectionPool> pool = ConnectionPool::create(io.get_executor());
  std::shared_ptr<ScriptedFilter> filter = std::make_shared<ScriptedFilter>();
  std::shared_ptr<Room> room;

  // The hello starts with token t0 and room r0, so tests can see which fields the filter
  // overwrites.
  void SetUp() override {
    room_api::HelloRoom hello;
    hello.token = "t0";
    hello.room_id = "r0";
    room = Room::create(pool, std::nullopt, hello, filter, std::nullopt);
  }
  // The room goes in as a pointer the filter can find gone, as the orphan case in the Joined test
  // shows.
  RoomFilter view() { return RoomFilter(*filter, room); }
};

// Table of incoming events with the expected JSON text, or nullopt for a drop. Map keys come out
// in byte order and message bodies are decoded from MessagePack. Binary user data holding exactly
// one packed value is shown as that value, and otherwise as a byte array. Peer ids must fit in 32
// bits unsigned.
TEST_F(RoomFixture, IncomingEventsBecomeJsonOrAreDropped) {
  struct Case {
    const char* what;
    Value event;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"unknown event passes", event("PeerLeft", {{str("peer_id"), Value::integer(5)}}),
       R"({"PeerLeft":{"peer_id":5}})"},
      {"keys in byte order",
       event("PeerLeft", {{str("z"), Value::nil()}, {str("a"), Value::boolean(true)}}),
       R"({"PeerLeft":{"a":true,"z":null}})"},
      {"payload not a map", Value::map({{str("PeerLeft"), Value::integer(5)}}), std::nullopt},
      {"integer first key", Value::map({{Value::integer(1), Value::map({})}}), std::nullopt},
      {"not a map", Value::array({}), std::nullopt},
      {"empty map", Value::map({}), std::nullopt},
      {"array key", event("PeerLeft", {{Value::array({}), Value::nil()}}), std::nullopt},
      {"message with bad sender",
       event("MessageReceived", {{str("sender_peer_id"), Value::integer(-1)}}), std::nullopt},
      {"message decoded",
       event("MessageReceived", {{str("sender_peer_id"), Value::integer(3)},
                                 {str("message"), bin({0x81, 0xA1, 0x61, 0x01})}}),
       R"({"MessageReceived":{"message":{"a":1},"sender_peer_id":3}})"},
      {"message not binary",
       event("MessageReceived",
             {{str("sender_peer_id"), Value::integer(3)}, {str("message"), str("x")}}),
       std::nullopt},
      {"two values stay bytes",
       event("PeerChanged",
             {{str("peer_id"), Value::integer(2)}, {str("user_data"), bin({0x01, 0x02})}}),
       R"({"PeerChanged":{"peer_id":2,"user_data":[1,2]}})"},
      {"one byte value",
       event("PeerChanged", {{str("peer_id"), Value::integer(2)}, {str("user_data"), bin({0x01})}}),
       R"({"PeerChanged":{"peer_id":2,"user_data":1}})"},
      {"peer id too large", event("PeerJoined", {{str("peer_id"), Value::uinteger(4294967296)}}),
       std::nullopt},
      {"user data not binary",
       event("PeerJoined",
             {{str("peer_id"), Value::integer(1)}, {str("user_data"), Value::integer(1)}}),
       std::nullopt},
      {"peer joined without user data", event("PeerJoined", {{str("peer_id"), Value::integer(1)}}),
       R"({"PeerJoined":{"peer_id":1}})"},
  };
  // Created before the loop so the log records of every case are captured.
  ruvo_common::log::CaptureSink logs;
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(view().filter_incoming(c.event)), c.json) << c.what;
  }
  // Two drops come from peer ids: the sender -1 of MessageReceived and PeerJoined's id of
  // 4294967296 (2^32). The string message is the only drop of its kind.
  EXPECT_EQ(logs.count("ruvo_client_lib::room::filter", "dropped event because invalid peer id"),
            2u);
  EXPECT_EQ(
      logs.count("ruvo_client_lib::room::filter", "dropped event because message must be binary"),
      1u);
}

// With the hook refusing everything, a refused PeerJoined user data becomes an empty byte array
// while the event still goes out. A refused PeerChanged drops the whole event.
TEST_F(RoomFixture, RejectedUserDataOfJoinedAndChangedPeers) {
  filter->pass_through = false;
  filter->reply = std::nullopt;
  auto joined = text_of(view().filter_incoming(
      event("PeerJoined", {{str("peer_id"), Value::integer(1)}, {str("user_data"), bin({1})}})));
  EXPECT_EQ(joined, R"({"PeerJoined":{"peer_id":1,"user_data":[]}})");
  auto changed = text_of(view().filter_incoming(
      event("PeerChanged", {{str("peer_id"), Value::integer(1)}, {str("user_data"), bin({1})}})));
  EXPECT_EQ(changed, std::nullopt);
  // A string as user data reaches the filter as empty input.
  filter->incoming.clear();
  (void)view().filter_incoming(
      event("PeerChanged", {{str("peer_id"), Value::integer(4)}, {str("user_data"), str("s")}}));
  ASSERT_EQ(filter->incoming.size(), 1u);
  EXPECT_TRUE(filter->incoming[0].second.empty());
  // A filter that makes user data out of nothing adds the entry at the end.
  filter->reply = Bytes::copy_from(std::vector<std::uint8_t>{0x05});
  // pass_through is still false, so the hook returns 05 for a PeerJoined that carries no user
  // data. That single packed byte is shown as the value 5.
  EXPECT_EQ(
      text_of(view().filter_incoming(event("PeerJoined", {{str("peer_id"), Value::integer(1)}}))),
      R"({"PeerJoined":{"peer_id":1,"user_data":5}})");
}

// Joined and NewReconnectToken write into the room's stored hello and own peer id, so the room
// state follows the server's latest values.
TEST_F(RoomFixture, JoinedAndReconnectTokenUpdateTheHello) {
  auto text = view().filter_incoming(event("Joined", {{str("room_id"), str("room-a")},
                                                      {str("own_peer_id"), Value::integer(9)},
                                                      {str("customer"), str("c")}}));
  // The event itself still reaches the application; updating the stored values is a side effect.
  ASSERT_TRUE(text);
  EXPECT_EQ(room->stored_hello().room_id, "room-a");
  EXPECT_EQ(room->own_peer_id(), PeerId(9));
  // A room id that is not a string clears it; an own peer id out of range is "none".
  EXPECT_TRUE(
      view().filter_incoming(event("Joined", {{str("room_id"), Value::integer(7)},
                                              {str("own_peer_id"), Value::uinteger(4294967296)}})));
  EXPECT_EQ(room->stored_hello().room_id, std::nullopt);
  EXPECT_EQ(room->own_peer_id(), std::nullopt);
  EXPECT_TRUE(view().filter_incoming(event("NewReconnectToken", {{str("token"), str("t1")}})));
  EXPECT_EQ(room->stored_hello().token, "t1");
  // Once the room is gone, the event is dropped.
  RoomFilter orphan(*filter, std::weak_ptr<Room>());
  EXPECT_EQ(orphan.filter_incoming(event("Joined", {})), std::nullopt);
}

// Only a PeerLeft whose peer_id fits 0..4294967295 calls the hook's peer_left, with that id. Every
// case, reported or not, is still delivered.
TEST_F(RoomFixture, APeerThatLeftReachesTheHookAsAValue) {
  struct Case {
    const char* what;
    Value event;
    std::vector<std::uint32_t> left;
  };
  const Case cases[] = {
      {"a peer left", event("PeerLeft", {{str("peer_id"), Value::integer(5)}}), {5}},
      {"the largest peer id",
       event("PeerLeft", {{str("peer_id"), Value::uinteger(4294967295)}}),
       {4294967295u}},
      {"no peer id", event("PeerLeft", {}), {}},
      {"a peer id out of range",
       event("PeerLeft", {{str("peer_id"), Value::uinteger(4294967296)}}),
       {}},
      {"a negative peer id", event("PeerLeft", {{str("peer_id"), Value::integer(-1)}}), {}},
      {"another event naming a peer",
       event("PeerChanged", {{str("peer_id"), Value::integer(5)}}),
       {}},
      {"a message",
       event("MessageReceived",
             {{str("sender_peer_id"), Value::integer(5)}, {str("message"), bin({0xC0})}}),
       {}},
  };
  for (const auto& c : cases) {
    filter->left.clear();
    auto delivered = view().filter_incoming(c.event);
    EXPECT_EQ(filter->left, c.left) << c.what;
    EXPECT_TRUE(delivered) << c.what;  // the event itself goes on
  }
}

// Beyond its text, a delivered event carries a typed Joined value only when all of these hold:
// Joined is the first key of the outer map in byte order, and it has a non-negative integer peer
// id, a room id and a customer. Every other case carries no such value.
TEST_F(RoomFixture, JoinedCarriesTheValuesOfTheJoinWatch) {
  using ruvo_client_lib::downstream::Joined;
  struct Case {
    const char* what;
    Value event;
    std::optional<Joined> joined;
  };
  // Builds {Joined: {...}} with extra top-level entries appended after it. Since the A and Z
  // extras sit in the same place, only their keys decide those two cases.
  auto joined = [](Value peer, Value::Map extra = {}) {
    Value::Map body = {{str("customer"), str("acme")},
                       {str("own_peer_id"), std::move(peer)},
                       {str("room_id"), str("r1")}};
    Value::Map outer = {{str("Joined"), Value::map(std::move(body))}};
    for (auto& e : extra) outer.push_back(std::move(e));
    return Value::map(std::move(outer));
  };
  const Case cases[] = {
      {"joined", joined(Value::integer(7)), Joined{7, "r1", "acme"}},
      {"low 32 bits of the peer id", joined(Value::uinteger(4294967303)), Joined{7, "r1", "acme"}},
      {"a key after it", joined(Value::integer(7), {{str("Z"), Value::integer(0)}}),
       Joined{7, "r1", "acme"}},
      {"a key before it", joined(Value::integer(7), {{str("A"), Value::integer(1)}}), std::nullopt},
      {"a float peer id", joined(Value::f64(7.0)), std::nullopt},
      {"a negative peer id", joined(Value::integer(-1)), std::nullopt},
      {"no customer",
       event("Joined", {{str("own_peer_id"), Value::integer(7)}, {str("room_id"), str("r1")}}),
       std::nullopt},
      {"another event", event("PeerLeft", {{str("peer_id"), Value::integer(7)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto delivered = view().filter_incoming(c.event);
    // Every case is delivered as text, even when no Joined value is attached.
    ASSERT_TRUE(delivered) << c.what;
    EXPECT_EQ(delivered->joined, c.joined) << c.what;
  }
}

room_api::Call call_of(const char* json) {
  // A JSON that does not parse is reported as a failure of the calling test.
  auto call = room_api::Call::from_json(json);
  EXPECT_TRUE(call) << json;
  return *call;
}

// Stored channel masks keep only entries for peer 0. A later mask for peer 0 replaces the stored
// one. An all-ones mask (2^64 - 1) removes the stored entry, or is appended when none is stored.
// reset clears the list. The outgoing call keeps every entry it was given.
TEST_F(RoomFixture, ChannelMasksOfPeerZeroAreKept) {
  using Pair = ruvo_common::channel::ChannelMaskPair;
  auto masks = [&] { return room->stored_hello().channel_masks; };
  auto send = [&](const char* json) { return view().filter_outgoing(call_of(json)); };
  ASSERT_TRUE(send(R"({"SetChannelMasks": {"masks": [[0, 3], [7, 3]], "reset": false}})"));
  EXPECT_EQ(masks(), (std::vector<Pair>{{PeerId(0), ruvo_common::channel::ChannelMask(3)}}));
  ASSERT_TRUE(send(R"({"SetChannelMasks": {"masks": [[0, 5]], "reset": false}})"));
  EXPECT_EQ(masks(), (std::vector<Pair>{{PeerId(0), ruvo_common::channel::ChannelMask(5)}}));
  // All bits set removes the stored entry; the call still carries every entry.
  auto all = send(
      R"({"SetChannelMasks": {"masks": [[0, 18446744073709551615], [7, 3]], "reset": false}})");
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<room_api::Call::SetChannelMasks>(all->body).masks.size(), 2u);
  EXPECT_TRUE(masks().empty());
  // Without a stored entry, all bits set is appended.
  ASSERT_TRUE(
      send(R"({"SetChannelMasks": {"masks": [[0, 18446744073709551615]], "reset": false}})"));
  EXPECT_EQ(masks().size(), 1u);
  ASSERT_TRUE(send(R"({"SetChannelMasks": {"masks": [], "reset": true}})"));
  EXPECT_TRUE(masks().empty());
}

// ChangeSelf packs its JSON user data to MessagePack and stores those packed bytes in the hello,
// while the call carries the hook's output instead. The stored value is the unfiltered packing of
// {"a": 1}.
TEST_F(RoomFixture, ChangeSelfStoresPackedUserDataAndSendsItFiltered) {
  filter->pass_through = false;
  filter->reply = Bytes::copy_from(std::vector<std::uint8_t>{0xEE});
  auto call = view().filter_outgoing(call_of(R"({"ChangeSelf": {"user_data": {"a": 1}}})"));
  ASSERT_TRUE(call);
  auto sent = std::get<room_api::Call::ChangeSelf>(call->body).change.user_data;
  ASSERT_TRUE(sent && sent->if_binary());
  EXPECT_EQ(sent->if_binary()->to_vector(), std::vector<std::uint8_t>{0xEE});
  auto stored = room->stored_hello().user_data;
  ASSERT_TRUE(stored.if_binary());
  EXPECT_EQ(stored.if_binary()->to_vector(), (std::vector<std::uint8_t>{0x81, 0xA1, 0x61, 0x01}));
  // The filter refusing: the call is not sent, but the hello holds the new data already.
  filter->reply = std::nullopt;
  auto refused = view().filter_outgoing(call_of(R"({"ChangeSelf": {"user_data": 2}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "filter rejected user data");
  EXPECT_EQ(room->stored_hello().user_data.if_binary()->to_vector(),
            std::vector<std::uint8_t>{0x02});
  // With reply still nullopt, outgoing messages are refused by the same hook, and the call reports
  // that as its error.
  auto message =
      view().filter_outgoing(call_of(R"({"SendMessage": {"peer_ids": [1], "message": 1}})"));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().text(), "filter dropped message");
}

// Structured user data fails as not packed. Default-constructed UserData reaches the hook, which
// refuses it because pass_through is off and reply is nullopt.
TEST(FilterUserData, PackedOnlyAndNotRejected) {
  ScriptedFilter f;
  auto structured = room_api::UserData::structured(Value::integer(1));
  EXPECT_EQ(filter_user_data(f, structured).error().text(), "user data not packed");
  f.pass_through = false;
  EXPECT_EQ(filter_user_data(f, room_api::UserData()).error().text(), "filter rejected user data");
}

// Every input here succeeds. A JSON object with a string token, with surrounding whitespace
// allowed, gives that token and an optional room id. A JSON string, or an array whose first
// element is a string, gives the token. Anything else, trailing text included, becomes the token
// whole. User data always comes out binary.
TEST(Authorization, Table) {
  struct Case {
    std::string text;
    std::string token;
    std::optional<std::string> room_id;
  };
  const Case cases[] = {
      {"not json", "not json", std::nullopt},
      {R"("abc")", "abc", std::nullopt},
      {R"(  {"token": "tk"}  )", "tk", std::nullopt},
      {R"({"token": "tk"} x)", R"({"token": "tk"} x)", std::nullopt},
      {R"({"room_id": "r"})", R"({"room_id": "r"})", std::nullopt},
      {R"(["tk", null])", "tk", std::nullopt},
      {R"({"token": "tk", "room_id": "r"})", "tk", "r"},
      {"42", "42", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hello = parse_authorization(c.text);
    ASSERT_TRUE(hello) << c.text;
    EXPECT_EQ(hello->token, c.token) << c.text;
    EXPECT_EQ(hello->room_id, c.room_id) << c.text;
    EXPECT_TRUE(hello->user_data.if_binary()) << c.text;
  }
  // JSON user data is packed to MessagePack, giving the same bytes as in the ChangeSelf test.
  auto with_data = parse_authorization(R"({"token": "t", "user_data": {"a": 1}})");
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->user_data.if_binary()->to_vector(),
            (std::vector<std::uint8_t>{0x81, 0xA1, 0x61, 0x01}));
}

// The value itself is returned only when the bytes hold exactly one complete MessagePack value.
// Two values, no bytes, or the never-used byte 0xC1 come back as a binary value of the input.
TEST(UnpackValue, OneValueOrBytes) {
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{0x01}), Value::integer(1));
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{0x01, 0x02}), bin({0x01, 0x02}));
  EXPECT_EQ(unpack_value({}), bin({}));
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{0xC1}), bin({0xC1}));
}

}  // namespace
