/*
 * Tests reading and writing datagrams whose leading kind number selects the layout: 0 is a media
 * header alone, 1 a media header followed by an audio map, 2 a socket header followed by raw
 * payload, and any other kind is read past. A media header is a peer id and an array of at most
 * twelve positions, each written as [channel, x, y, z] with trailing zeros dropped, and the audio
 * map uses small integer keys. The tests cover exact bytes, the kind and text of each failure,
 * truncation, writing into fixed spans, and agreement between is_smallest_form and the writer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ruvo_common/datagram/datagram.hpp>
#include <vector>

#include "msgpack/hex.hpp"

namespace ruvo_common::datagram {
namespace {

using position::FixedCoord;
using position::Position;
using testing::hex;
using testing::to_hex;

// Dereferences without checking, so only channel numbers 0..63 may be passed.
channel::Channel ch(int n) { return *channel::Channel::from_number(n); }
Position pos(int c, std::int32_t x, std::int32_t y, std::int32_t z) {
  return Position{FixedCoord{x}, FixedCoord{y}, FixedCoord{z}, ch(c)};
}
Bytes bytes(const char* h) { return Bytes::from_vector(hex(h)); }

// Kind 1, peer 0, an array of one position that holds only channel 1 (91 01), then a map of three
// entries: key 1 sequence 5 and key 2 timestamp 1800, each in four-byte CE form, and key 4 the
// bin8 payload AA BB, which starts at byte offset 21.
constexpr const char* kExampleAudio =
    "01 00 91 91 01 83 01 CE 00 00 00 05 02 CE 00 00 07 08 04 C4 02 AA BB";

Datagram example_audio() {
  audio::AudioContent a;
  a.sequence_number = 5;
  a.timestamp = 1800;
  a.payload = bytes("AA BB");
  return Datagram::make_audio(MediaHeader{api::PeerId(0), {Position::origin(ch(1))}}, a);
}

// A write error is recorded as a test failure with its text, and the hex of whatever is in out is
// returned anyway.
std::string written(const Datagram& d) {
  std::vector<std::uint8_t> out;
  auto r = d.serialize(out);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return to_hex(out);
}

TEST(DatagramTest, ExampleAudioDatagramBothWays) {
  EXPECT_EQ(written(example_audio()), kExampleAudio);
  const Bytes received = bytes(kExampleAudio);
  auto d = Datagram::parse(received);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->kind, Kind::Audio);
  EXPECT_EQ(d->media.peer_id, api::PeerId(0));
  ASSERT_EQ(d->media.positions.size(), 1u);
  EXPECT_EQ(d->media.positions[0], pos(1, 0, 0, 0));
  EXPECT_EQ(d->audio.sequence_number, 5u);
  EXPECT_EQ(d->audio.timestamp, 1800u);
  EXPECT_FALSE(d->audio.is_end_of_spurt);
  EXPECT_EQ(d->audio.ssrc_id, 0u);
  EXPECT_EQ(to_hex(d->audio.payload), "AA BB");
  // The payload is a view into the received bytes, not a copy.
  EXPECT_EQ(d->audio.payload.data(), received.data() + 21);
}

// Only trailing zeros are dropped: pos(0, 5, 0, 0) keeps channel 0 ahead of x to give 92 00 05,
// and pos(2, 16, 0, -8) keeps its zero y. Each number takes its smallest form: -8 is the single
// byte F8, INT32_MIN needs D2, 200 needs CC, and INT32_MAX is written unsigned as CE.
TEST(DatagramTest, PositionsDropTrailingZeros) {
  struct Case {
    Position p;
    const char* bytes;
  } cases[] = {
      {pos(0, 0, 0, 0), "90"},
      {pos(2, 0, 0, 0), "91 02"},
      {pos(0, 5, 0, 0), "92 00 05"},
      {pos(0, 0, -1, 0), "93 00 00 FF"},
      {pos(2, 16, 0, -8), "94 02 10 00 F8"},
      {pos(63, INT32_MIN, 200, INT32_MAX), "94 3F D2 80 00 00 00 CC C8 CE 7F FF FF FF"},
  };
  for (const auto& c : cases) {
    const Datagram d = Datagram::make_media(MediaHeader{api::PeerId(7), {c.p}});
    const std::string expected = std::string("00 07 91 ") + c.bytes;
    EXPECT_EQ(written(d), expected);
    auto back = Datagram::parse(bytes(expected.c_str()));
    ASSERT_TRUE(back.has_value()) << expected << ": " << back.error().text();
    EXPECT_EQ(back->media.positions[0], c.p) << expected;
  }
}

// Peer 70000 needs the CE form 00 01 11 70. Sequence and timestamp are written as CE even when
// zero, and key 3 with C3 (true) is present only because the flag is set; the example audio map,
// without the flag, has three entries.
TEST(DatagramTest, AudioFlagAndSectionsAndLargePeer) {
  audio::AudioContent a;
  a.is_end_of_spurt = true;
  a.sequence_number = 0xFFFFFFFF;
  const Datagram d = Datagram::make_audio(MediaHeader{api::PeerId(70000), {}}, a);
  EXPECT_EQ(written(d),
            "01 CE 00 01 11 70 90 84 01 CE FF FF FF FF 02 CE 00 00 00 00 03 C3 04 C4 00");
  EXPECT_EQ(a.get_sections().count, 4u);
  auto back = Datagram::parse(bytes(written(d).c_str()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->audio.is_end_of_spurt);
  EXPECT_EQ(back->media.peer_id, api::PeerId(70000));
}

// The reader takes more than the writer produces: fixint values, an empty map, map16 and bin16
// forms, unknown keys, repeated keys with the last one kept, and the key-6 form, after which every
// field keeps its default.
TEST(DatagramTest, AudioReaderAcceptsVariantsOfTheMap) {
  struct Case {
    const char* bytes;
    std::uint32_t sequence;
    const char* payload;
  } cases[] = {
      {"01 00 90 83 01 05 02 00 04 C4 01 77", 5, "77"},  // fixint value accepted
      {"01 00 90 80", 0, ""},                            // empty map
      {"01 00 90 81 06 92 C4 02 01 02 A1 61", 0, ""},    // encrypted form {6: [...]}
      {"01 00 90 82 05 CE 00 00 00 09 01 07", 7, ""},    // unknown key 5 skipped
      {"01 00 90 82 01 01 01 02", 2, ""},                // repeated key: later wins
      {"01 00 90 DE 00 01 04 C5 00 01 42", 0, "42"},     // map16, bin16
      {"01 00 90 81 03 C2", 0, ""},
  };
  for (const auto& c : cases) {
    auto d = Datagram::parse(bytes(c.bytes));
    ASSERT_TRUE(d.has_value()) << c.bytes << ": " << d.error().text();
    EXPECT_EQ(d->audio.sequence_number, c.sequence) << c.bytes;
    EXPECT_EQ(to_hex(d->audio.payload), c.payload) << c.bytes;
    EXPECT_EQ(d->audio.ssrc_id, 0u);
  }
}

// A missing or mistyped kind, position array or audio map is ValueRead, whereas a bad number such
// as a peer id, channel, coordinate or sequence is NumValueRead. Channel 64 or 255 fits the
// integer read and then fails as InvalidChannel, but 300 or -1 fail the conversion first. Map keys
// are accepted only as one-byte integers, so CC 01 is a type mismatch, and 9D and DC 00 0D both
// declare thirteen positions.
TEST(DatagramTest, ReadFailuresHaveTheirKindAndText) {
  using K = DeserializationErrorKind;
  struct Case {
    const char* bytes;
    K kind;
    const char* text;
  } cases[] = {
      {"", K::ValueRead, "failed to read MessagePack marker"},
      {"80", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"00 00 9D", K::Invalid, "too many channels"},
      {"00 00 DC 00 0D", K::Invalid, "too many channels"},
      {"00 00 91 95 01 02 03 04 05", K::Invalid, "only 3d position supported"},
      {"00 00 91 91 40", K::InvalidChannel, "invalid channel"},
      {"00 00 91 91 CC FF", K::InvalidChannel, "invalid channel"},
      {"00 00 91 91 CD 01 2C", K::NumValueRead, "out of range integral type conversion attempted"},
      {"00 00 91 91 FF", K::NumValueRead, "out of range integral type conversion attempted"},
      {"00 00 91 92 01 CE 80 00 00 00", K::NumValueRead,
       "out of range integral type conversion attempted"},
      {"00 FF 90", K::NumValueRead, "out of range integral type conversion attempted"},
      {"00 CF 00 00 00 01 00 00 00 00 90", K::NumValueRead,
       "out of range integral type conversion attempted"},
      {"00 A1 61 90", K::NumValueRead, "the type decoded isn't match with the expected one"},
      {"00 C1", K::NumValueRead, "the type decoded isn't match with the expected one"},
      {"00 CD 01", K::NumValueRead, "failed to read MessagePack data"},
      {"00", K::NumValueRead, "failed to read MessagePack marker"},
      {"00 00 80", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"00 00", K::ValueRead, "failed to read MessagePack marker"},
      {"00 00 90 00", K::Invalid, "trailing bytes"},
      {"01 00 90 83 01 05 02 00 04 C4 01 77 00", K::Invalid, "trailing bytes"},
      {"01 00 90 81 CC 01 05", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"01 00 90 81 01 A1 61", K::NumValueRead,
       "the type decoded isn't match with the expected one"},
      {"01 00 90 81 01 CF 00 00 00 01 00 00 00 00", K::NumValueRead,
       "out of range integral type conversion attempted"},
      {"01 00 90 81 03 01", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"01 00 90 81 04 A1 61", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"01 00 90 81 04 C4 0A 01 02 03", K::ValueRead, "failed to read MessagePack data"},
      {"01 00 90 81 04 C5 00", K::ValueRead, "failed to read MessagePack data"},
      {"01 00 90 81 09 C4 05 01", K::NumValueRead, "failed to read MessagePack data"},
      {"01 00 90 81 09 C1", K::NumValueRead, "failed to read MessagePack data"},
      {"01 00 90 81 09", K::NumValueRead, "failed to read MessagePack marker"},
      {"01 00 90 82 09 C0", K::ValueRead, "failed to read MessagePack marker"},
      {"01 00 90 C0", K::ValueRead, "the type decoded isn't match with the expected one"},
      {"02 CF 00 20 00 00 00 00 00 00 00 00", K::NumValueRead,
       "out of range integral type conversion attempted"},
      {"02 FF 00 00", K::NumValueRead, "out of range integral type conversion attempted"},
      {"02 01 CE 80 00 00 00 00", K::NumValueRead,
       "out of range integral type conversion attempted"},
      {"02 01 00", K::NumValueRead, "failed to read MessagePack marker"},
  };
  // A value under the unknown key 9 is skipped, but a cut-off or C1 value there still fails, and
  // socket address 2^53 (CF 00 20 ...) is one past the largest accepted.
  for (const auto& c : cases) {
    auto d = Datagram::parse(bytes(c.bytes));
    ASSERT_FALSE(d.has_value()) << c.bytes;
    EXPECT_EQ(d.error().kind(), c.kind) << c.bytes;
    EXPECT_EQ(d.error().text(), c.text) << c.bytes;
  }
}

// Kind 2, address 34 (22), priority 0, label 7, then the rest of the input as payload without a
// length prefix, so input that ends after the label gives an empty payload.
TEST(DatagramTest, SocketDatagrams) {
  const Datagram d =
      Datagram::make_socket(SocketHeader{api::SocketAddress(34), 0, 7}, bytes("68 69"));
  EXPECT_EQ(written(d), "02 22 00 07 68 69");
  auto back = Datagram::parse(bytes("02 22 00 07 68 69"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, Kind::Socket);
  EXPECT_EQ(back->socket, (SocketHeader{api::SocketAddress(34), 0, 7}));
  EXPECT_EQ(to_hex(back->payload), "68 69");
  EXPECT_EQ(back->media_header(), nullptr);

  auto empty = Datagram::parse(bytes("02 22 00 07"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payload.empty());

  // Negative priority on read; the writer writes negatives in a signed form the reader takes.
  auto negative = Datagram::parse(bytes("02 CF 00 1F FF FF FF FF FF FF FF D2 80 00 00 00"));
  ASSERT_TRUE(negative.has_value()) << negative.error().text();
  EXPECT_EQ(negative->socket.address.value, (std::uint64_t{1} << 53) - 1);
  EXPECT_EQ(negative->socket.priority, -1);
  EXPECT_EQ(negative->socket.label, INT32_MIN);
  const std::string again = written(*negative);
  EXPECT_EQ(again, "02 CF 00 1F FF FF FF FF FF FF FF D2 80 00 00 00");
  // -1 fits the negative fixint FF, while -40 is below -32 and takes the two-byte D0 D8.
  EXPECT_EQ(written(Datagram::make_socket(SocketHeader{api::SocketAddress(1), -1, -40}, {})),
            "02 01 FF D0 D8");
}

TEST(DatagramTest, OtherKindsAreReadPast) {
  // Kind 7 still gets its media header read (peer 5, channel 3), and the bytes after it are
  // ignored.
  auto with_header = Datagram::parse(bytes("07 05 91 91 03 01 02 03"));
  ASSERT_TRUE(with_header.has_value());
  EXPECT_EQ(with_header->kind, Kind::Other);
  ASSERT_NE(with_header->media_header(), nullptr);
  EXPECT_EQ(with_header->media.peer_id, api::PeerId(5));
  EXPECT_EQ(with_header->media.positions[0], pos(3, 0, 0, 0));

  // When the header after an unknown kind cannot be read, as with the marker C1, no header at all,
  // or 9F declaring fifteen positions, parsing still succeeds and there is no media header.
  for (const char* h : {"07 C1", "7F", "03 00 9F"}) {
    auto without = Datagram::parse(bytes(h));
    ASSERT_TRUE(without.has_value()) << h;
    EXPECT_EQ(without->kind, Kind::Other);
    EXPECT_EQ(without->media_header(), nullptr) << h;
  }
}

TEST(DatagramTest, EveryTruncationOfAValidDatagramFails) {
  for (const char* h :
       {kExampleAudio, "00 CD 01 00 92 94 02 10 00 F8 91 3F",
        "01 00 90 84 01 CE 00 00 00 01 02 CE 00 00 00 02 03 C3 04 C5 00 02 01 02"}) {
    const auto full = hex(h);
    // Every proper prefix, including the empty one, must fail; the second input has peer 256 in CD
    // form and two positions, and the third has a bin16 payload, so cuts also land inside
    // multi-byte lengths.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      auto d = Datagram::parse(Bytes::copy_from(std::span(full).first(cut)));
      EXPECT_FALSE(d.has_value()) << h << " cut at " << cut;
    }
    EXPECT_TRUE(Datagram::parse(Bytes::copy_from(full)).has_value()) << h;
  }
}

TEST(DatagramTest, HeaderSerializeRewritesTheSenderAndRefusesOther) {
  // The binding's rewrite: read the header of the encoder's datagram, put in the own peer id,
  // write the header again and append the untouched content.
  const Bytes original = bytes(kExampleAudio);
  // After the header is read the reader stands at the audio map, so rest() is appended unchanged;
  // peer 300 becomes CD 01 2C, two bytes longer than the 00 it replaces.
  msgpack::Reader r(original);
  auto header = DatagramHeader::deserialize(r);
  ASSERT_TRUE(header.has_value());
  header->media.peer_id = api::PeerId(300);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(header->serialize(out).has_value());
  out.insert(out.end(), r.rest().begin(), r.rest().end());
  EXPECT_EQ(to_hex(out),
            "01 CD 01 2C 91 91 01 83 01 CE 00 00 00 05 02 CE 00 00 07 08 04 C4 02 AA BB");

  std::vector<std::uint8_t> socket_out;
  ASSERT_TRUE(DatagramHeader::make_socket(SocketHeader{api::SocketAddress(34), 0, 7})
                  .serialize(socket_out)
                  .has_value());
  EXPECT_EQ(to_hex(socket_out), "02 22 00 07");

  std::vector<std::uint8_t> other_out;
  auto other = DatagramHeader::make_other(std::nullopt).serialize(other_out);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), SerializationErrorKind::IO);
  EXPECT_EQ(other.error().text(), "unsupported");
}

TEST(DatagramTest, WritingIntoAFixedSlice) {
  audio::AudioContent a;
  a.payload = Bytes::from_vector(std::vector<std::uint8_t>(11, 0x11));
  const Datagram d = Datagram::make_audio(MediaHeader{api::PeerId(0), {}}, a);
  std::vector<std::uint8_t> expected;
  ASSERT_TRUE(d.serialize(expected).has_value());
  // 30 bytes: kind, peer, empty position array and map header (4), keys 1 and 2 with CE values (6
  // each), and key 4 with C4 0B and the 11-byte payload (14).
  ASSERT_EQ(expected.size(), 30u);

  std::array<std::uint8_t, 30> exact{};
  std::span<std::uint8_t> rest(exact);
  ASSERT_TRUE(d.serialize(rest).has_value());
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(to_hex(exact), to_hex(expected));

  std::array<std::uint8_t, 40> roomy{};
  // Serializing into a span advances it past the written bytes, so 40 - 30 leaves 10.
  std::span<std::uint8_t> left(roomy);
  ASSERT_TRUE(d.serialize(left).has_value());
  EXPECT_EQ(left.size(), 10u);  // the written length is what was used

  // Ten bytes hold only the start of the output, so the write fails partway, with a nested cause,
  // and the bytes already written stay in the array.
  std::array<std::uint8_t, 10> small{};
  std::span<std::uint8_t> cramped(small);
  auto failed = d.serialize(cramped);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SerializationErrorKind::ValueWrite);
  EXPECT_EQ(failed.error().text(), "error while writing multi-byte MessagePack value");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->text(), "failed to write whole buffer");
  EXPECT_EQ(to_hex(small), to_hex(std::span(expected).first(10)));  // bytes before stay

  // A payload body or kind byte that does not fit is IO.
  std::array<std::uint8_t, 20> short_of_payload{};
  // Twenty bytes fit everything through C4 0B (19 bytes) but not the 11-byte payload, and an empty
  // span cannot take even the kind byte.
  std::span<std::uint8_t> s(short_of_payload);
  auto io = d.serialize(s);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), SerializationErrorKind::IO);
  EXPECT_EQ(io.error().text(), "failed to write whole buffer");
  std::span<std::uint8_t> nothing;
  EXPECT_EQ(d.serialize(nothing).error().kind(), SerializationErrorKind::IO);
}

TEST(DatagramTest, ThirteenPositionsCannotBeHeld) {
  PositionList list;
  // The list holds at most twelve positions, so the thirteenth push_back returns false and the
  // list stays at twelve, matching the reader's too-many-channels limit.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(list.push_back(pos(i, i, 0, 0)));
  EXPECT_FALSE(list.push_back(pos(12, 0, 0, 0)));
  EXPECT_EQ(list.size(), 12u);
  const Datagram d = Datagram::make_media(MediaHeader{api::PeerId(1), list});
  auto back = Datagram::parse(bytes(written(d).c_str()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->media, d.media);
}

// Every MessagePack form that holds `v`: the one-byte forms, then each marker with its
// big-endian bytes.
std::vector<std::vector<std::uint8_t>> integer_forms(std::int64_t v) {
  std::vector<std::vector<std::uint8_t>> out;
  // Positive fixint covers 0..127 and negative fixint -32..-1, whose single byte is the low byte
  // of the two's complement, e.g. -8 gives F8.
  if (v >= -32 && v < 0x80) out.push_back({static_cast<std::uint8_t>(v)});
  struct Form {
    std::uint8_t marker;
    int size;
    std::int64_t lowest, highest;
  };
  constexpr std::int64_t kU32 = 0xFFFFFFFF;
  const Form forms[] = {{0xCC, 1, 0, 255},
                        {0xCD, 2, 0, 65535},
                        {0xCE, 4, 0, kU32},
                        {0xCF, 8, 0, INT64_MAX},
                        {0xD0, 1, -128, 127},
                        {0xD1, 2, -32768, 32767},
                        {0xD2, 4, INT32_MIN, INT32_MAX},
                        {0xD3, 8, INT64_MIN, INT64_MAX}};
  for (const Form& f : forms) {
    if (v < f.lowest || v > f.highest) continue;
    std::vector<std::uint8_t> bytes{f.marker};
    for (int i = f.size - 1; i >= 0; --i) {
      // Shifting the value as unsigned emits its two's complement bytes most significant first, so
      // 300 in the CD form gives 01 2C.
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

// The bytes of a header are in their smallest form exactly when writing what they read gives
// them back, over every form of values at the edges of each form.
TEST(MediaHeaderTest, SmallestFormIsExactlyWhatTheWriterWrites) {
  // Both counters must pass their minimums so that both answers of is_smallest_form are tested.
  int smallest = 0, not_smallest = 0;
  // Each input must parse as a whole header, consuming every byte, before the smallest-form answer
  // is compared with whether writing it again reproduces the input exactly.
  auto check = [&](const std::vector<std::uint8_t>& bytes) {
    SCOPED_TRACE(to_hex(bytes));
    msgpack::Reader reader(bytes);
    auto header = MediaHeader::deserialize(reader);
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(reader.position(), bytes.size());
    std::vector<std::uint8_t> written_again;
    ASSERT_TRUE(header->serialize(written_again).has_value());
    const bool is = MediaHeader::is_smallest_form(bytes);
    EXPECT_EQ(is, written_again == bytes);
    ++(is ? smallest : not_smallest);
  };
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::int64_t peers[] = {0,     1,     127,   128,   255,       256,        300,
                                32767, 32768, 65535, 65536, INT32_MAX, 2147483648, 4294967295};
  for (std::int64_t peer : peers) {
    // These header bytes start at the peer id with no kind byte, and 0x90 is an empty position
    // list.
    for (const auto& form : integer_forms(peer)) check(join({form, {0x90}}));
  }
  const std::int64_t coordinates[] = {0,      1,     -1,    -32,       -33,      127,   128,
                                      -128,   -129,  255,   256,       32767,    32768, -32768,
                                      -32769, 65535, 65536, INT32_MAX, INT32_MIN};
  for (std::int64_t c : coordinates) {
    // 05 91 92 01 x is peer 5 with the single position [1, x]; in the second shape x is followed
    // by y 2, z 3 and an empty second position, so a zero x is not trailing there.
    for (const auto& form : integer_forms(c)) {
      check(join({{0x05, 0x91, 0x92, 0x01}, form}));                      // x, the last element
      check(join({{0x05, 0x92, 0x94, 0x01}, form, {0x02, 0x03, 0x90}}));  // x before y and z
    }
  }
  // Channel 0 alone is a trailing zero, so even the fixint 00 is not smallest; the writer gives an
  // empty position instead.
  for (std::int64_t channel : {0, 1, 63}) {
    for (const auto& form : integer_forms(channel)) check(join({{0x05, 0x91, 0x91}, form}));
  }
  // Trailing zero elements, and arrays in longer forms.
  for (const char* h : {"05 91 92 01 00", "05 91 91 00", "05 91 94 01 02 03 00", "05 91 90",
                        "05 90", "05 DC 00 00", "05 91 DC 00 01 01", "05 DD 00 00 00 01 91 01"}) {
    check(hex(h));
  }
  EXPECT_GT(smallest, 20);
  EXPECT_GT(not_smallest, 100);
  // Nothing may follow the header, and a header cut short is none.
  EXPECT_FALSE(MediaHeader::is_smallest_form(hex("05 90 00")));
  EXPECT_FALSE(MediaHeader::is_smallest_form(hex("05 91 92 01 CD 01")));
  EXPECT_FALSE(MediaHeader::is_smallest_form(hex("05")));
  EXPECT_FALSE(MediaHeader::is_smallest_form({}));
}

}  // namespace
}  // namespace ruvo_common::datagram
