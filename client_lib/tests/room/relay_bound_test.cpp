/*
 * Checks that relayed_size predicts, byte for byte, the event the server relays for a call or for
 * joining user data, and that check_relayed accepts exactly up to kBound and refuses one byte
 * more, with an error naming both sizes. The helpers rebuild each event independently: filtered
 * stands in for a filter's growth of the packed value, and relayed_event writes PeerChanged or
 * MessageReceived with the largest peer id. relayed_size is compared against the length of those
 * bytes. Each overhead is applied to the field it belongs to.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/room/relay_bound.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string>
#include <vector>

namespace {

namespace room_api = ruvo_common::api::ruvo::room;
using ruvo_client_lib::room::check_relayed;
using ruvo_client_lib::room::FilterOverhead;
using ruvo_client_lib::room::relayed_size;
using ruvo_common::Bytes;

// The most bytes a reader takes in one event; every accept or refuse boundary below is measured
// against it.
constexpr std::size_t kBound = ruvo_common::room_stream::kMaxValueBytes;

// The packed form of `data` as the room sends it, grown by `overhead` bytes as a filter would.
Bytes filtered(const room_api::UserData& data, std::size_t overhead) {
  std::vector<std::uint8_t> out;
  // Binary user data goes out as it stands; any other form is packed as MessagePack first, so both
  // reach the overhead step as raw bytes.
  if (const Bytes* b = data.if_binary()) {
    out = b->to_vector();
  } else {
    ruvo_common::msgpack::Writer w(out);
    data.write_msgpack(w);
  }
  out.resize(out.size() + overhead, 0x5A);
  return Bytes::from_vector(std::move(out));
}

// The event the server relays the call in, written out with the largest peer id.
std::vector<std::uint8_t> relayed_event(const room_api::Call& call, FilterOverhead overhead) {
  std::vector<std::uint8_t> out;
  ruvo_common::msgpack::Writer w(out);
  if (auto* change = std::get_if<room_api::Call::ChangeSelf>(&call.body)) {
    room_api::PeerChange sent = change->change;
    if (sent.user_data) {
      // After filtering, the user data is relayed as binary, so its size depends on the bin header
      // chosen for the grown length and not on its original JSON form.
      sent.user_data = room_api::UserData::binary(filtered(*sent.user_data, overhead.user_data));
    }
    std::vector<std::uint8_t> entries;
    ruvo_common::msgpack::Writer e(entries);
    sent.write_msgpack(e);
    // Each optional field that is present becomes one more map entry beside peer_id.
    const std::size_t n =
        sent.user_data.has_value() + sent.tags.has_value() + sent.parameters.has_value();
    w.map_header(1).str("PeerChanged").map_header(1 + n).str("peer_id").uint(UINT32_MAX);
    w.raw(std::span(entries).subspan(1));  // the entries without their map header
  } else {
    auto& message = std::get<room_api::Call::SendMessage>(call.body);
    w.map_header(1).str("MessageReceived").map_header(2).str("sender_peer_id").uint(UINT32_MAX);
    w.str("message").bin(filtered(message.message, overhead.message));
  }
  return out;
}

room_api::Call call_of(const std::string& json) {
  auto call = room_api::Call::from_json(json);
  EXPECT_TRUE(call) << json;
  return *call;
}

TEST(RelayBound, SizeIsThatOfTheEventTheServerRelays) {
  const std::string big(70000, 'x');
  const std::string calls[] = {
      R"({"ChangeSelf": {"user_data": "hi"}})",
      R"({"ChangeSelf": {"user_data": ")" + big + R"("}})",
      R"({"ChangeSelf": {"user_data": {"a": [1, 2.5, null]}, "tags": ["t", "u"], )"
      R"("parameters": {"k": "v"}}})",
      R"({"ChangeSelf": {"tags": [")" + big + R"("]}})",
      R"({"ChangeSelf": {}})",
      R"({"SendMessage": {"peer_ids": [1, 2], "message": 300}})",
      R"({"SendMessage": {"message": ")" + std::string(200, 'y') + R"("}})",
      R"({"SendMessage": {"message": ")" + big + R"("}})",
  };
  for (const auto& text : calls) {
    const auto call = call_of(text);
    // The second overhead puts 69 bytes on user data and 35 on messages, so a mix-up between the
    // two fields changes the size.
    for (FilterOverhead overhead : {FilterOverhead{}, FilterOverhead{69, 35}}) {
      EXPECT_EQ(relayed_size(call, overhead), relayed_event(call, overhead).size())
          << text.substr(0, 80) << " overhead " << overhead.user_data;
    }
  }
  // A call that the server does not relay to others, such as Ping, has size 0.
  EXPECT_EQ(relayed_size(call_of(R"({"Ping": {"id": 1}})"), {}), 0u);

  // These lengths straddle MessagePack's bin8, bin16 and bin32 header limits (255, 65535), so
  // every header width is checked.
  for (std::size_t n : {0u, 1u, 255u, 256u, 65536u}) {
    const auto data = room_api::UserData::binary(Bytes::from_vector(std::vector<std::uint8_t>(n)));
    for (std::size_t overhead : {0u, 69u}) {
      std::vector<std::uint8_t> event;
      ruvo_common::msgpack::Writer w(event);
      w.map_header(1).str("PeerJoined").map_header(2).str("peer_id").uint(UINT32_MAX);
      w.str("user_data").bin(filtered(data, overhead));
      EXPECT_EQ(relayed_size(data, {overhead, 0}), event.size()) << n << " + " << overhead;
    }
  }
}

TEST(RelayBound, RefusesWhatWouldBeLargerThanAReaderHolds) {
  // Binary user data whose PeerJoined is exactly the bound: accepted; a byte more: refused.
  const std::size_t envelope = relayed_size(room_api::UserData::binary(Bytes()), {}) - 2;
  // With a bin32 header of 5 bytes, fits bytes of data make the event exactly kBound long.
  const std::size_t fits = kBound - envelope - 5;  // bin32 header
  auto user_data = [](std::size_t n) {
    return room_api::UserData::binary(Bytes::from_vector(std::vector<std::uint8_t>(n)));
  };
  EXPECT_TRUE(check_relayed(user_data(fits), {}));
  auto refused = check_relayed(user_data(fits + 1), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "user data too large: the other members would receive it in 1048577 bytes, more "
            "than the 1048576 they read of one event");
  // With 69 bytes of filter overhead, fits - 68 grows to fits + 1 and is refused, while fits - 69
  // grows to exactly fits and is accepted.
  EXPECT_FALSE(check_relayed(user_data(fits - 68), {69, 0}));
  EXPECT_TRUE(check_relayed(user_data(fits - 69), {69, 0}));

  struct Case {
    std::string call;
    bool fits;
    const char* error;
  };
  // MessageReceived's envelope is 56 bytes and PeerChanged's 47 around a long string (str32
  // packed, then bin32 on the wire).
  const Case cases[] = {
      {R"({"SendMessage": {"message": ")" + std::string(kBound - 56, 'm') + R"("}})", true, ""},
      {R"({"SendMessage": {"message": ")" + std::string(kBound - 55, 'm') + R"("}})", false,
       "message too large: the other members would receive it in 1048577 bytes, more than the "
       "1048576 they read of one event"},
      {R"({"ChangeSelf": {"user_data": ")" + std::string(kBound - 47, 'u') + R"("}})", true, ""},
      {R"({"ChangeSelf": {"user_data": ")" + std::string(kBound - 46, 'u') + R"("}})", false,
       "peer change too large: the other members would receive it in 1048577 bytes, more than "
       "the 1048576 they read of one event"},
      {R"({"ChangeSelf": {"tags": [")" + std::string(kBound, 't') + R"("]}})", false,
       "peer change too large: the other members would receive it in 1048614 bytes, more than "
       "the 1048576 they read of one event"},
      {R"({"SetChannelMasks": {"masks": [], "reset": true}})", true, ""},
  };
  // Each call is checked with no overhead. The error text is compared only when the call was
  // refused.
  for (const auto& c : cases) {
    auto checked = check_relayed(call_of(c.call), {});
    EXPECT_EQ(checked.has_value(), c.fits) << c.call.substr(0, 60);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
