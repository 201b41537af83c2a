// Message assembly on an incoming reliable socket stream: messages split across items and
// chunks, empty messages, announcements beyond the limit skipped, and a buffer that grows with
// the bytes that arrive rather than with the announced length.
#include <gtest/gtest.h>

#include <ruvo_client_lib/socket/reader.hpp>
#include <ruvo_common/buffer_chain.hpp>
#include <string>
#include <vector>

namespace ruvo_client_lib::socket {
namespace {

using ruvo_common::Bytes;
using ruvo_common::socket_stream::SocketStream;
using ruvo_common::socket_stream::SocketStreamDecoder;
using ruvo_common::socket_stream::SocketStreamEncoder;

std::vector<std::uint8_t> encode_message(std::uint64_t announced, std::size_t bytes, char fill) {
  std::vector<std::uint8_t> out;
  SocketStreamEncoder{}.encode(SocketStream::make_length(announced), out);
  out.insert(out.end(), bytes, static_cast<std::uint8_t>(fill));
  return out;
}

// Feeds `wire` in pieces whose sizes repeat `sizes`, then whatever is left as one piece.
std::vector<std::string> assemble_in_pieces(const std::vector<std::uint8_t>& wire,
                                            const std::vector<std::size_t>& sizes) {
  ruvo_common::buffer_chain::BufferChain chain;
  SocketStreamDecoder decoder;
  MessageAssembler assembler;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < wire.size(); ++i) {
    const std::size_t end = std::min(wire.size(), at + sizes[i % sizes.size()]);
    chain.push(Bytes::copy_from(std::span(wire).subspan(at, end - at)));
    at = end;
    for (;;) {
      auto item = decoder.decode(chain);
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      if (auto m = assembler.push(**item)) out.emplace_back(m->begin(), m->end());
    }
  }
  return out;
}

// Feeds `wire` in chunks of `chunk` bytes through the decoder and the assembler.
std::vector<std::string> assemble(const std::vector<std::uint8_t>& wire, std::size_t chunk) {
  return assemble_in_pieces(wire, {chunk});
}

TEST(MessageAssembler, AssemblesWhateverTheChunking) {
  std::vector<std::uint8_t> wire;
  for (auto part : {encode_message(3, 3, 'a'), encode_message(0, 0, 0),
                    encode_message(5000, 5000, 'b'), encode_message(1, 1, 'c')}) {
    wire.insert(wire.end(), part.begin(), part.end());
  }
  const std::vector<std::string> expected{"aaa", "", std::string(5000, 'b'), "c"};
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(assemble(wire, chunk), expected);
  }
}

// Messages whose bytes differ by position, so that a piece put in the wrong place shows.
std::string patterned(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

TEST(MessageAssembler, KeepsTheBytesInOrderWhereverThePiecesAreCut) {
  // Around the size below which pieces are joined rather than kept (512), and larger ones.
  const std::vector<std::string> messages{patterned(1, 1),   patterned(511, 2), "",
                                          patterned(512, 3), patterned(513, 4), patterned(3000, 5),
                                          patterned(2, 6),   patterned(1100, 7)};
  std::vector<std::uint8_t> wire;
  for (const auto& m : messages) {
    SocketStreamEncoder{}.encode(SocketStream::make_length(m.size()), wire);
    wire.insert(wire.end(), m.begin(), m.end());
  }
  // Two pieces cut at every position.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(assemble_in_pieces(wire, {cut, wire.size()}), messages);
  }
  // Runs of pieces mixing sizes on both sides of 512, so that joined and kept pieces alternate.
  const std::vector<std::vector<std::size_t>> runs{
      {1},        {3},         {511},       {512},
      {513},      {600, 1},    {1, 600},    {511, 1},
      {100, 450}, {5, 5, 700}, {700, 5, 5}, {2000, 3, 509},
      {1023, 2},  {300, 300},  {4096},      {1, 2, 3, 4, 5, 600, 511, 512, 513}};
  for (const auto& sizes : runs) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    EXPECT_EQ(assemble_in_pieces(wire, sizes), messages);
  }
}

TEST(MessageAssembler, SkipsAnnouncementsBeyondTheLimitAndKeepsTheLimitItself) {
  struct Case {
    std::uint64_t announced;
    bool delivered;
  };
  for (const Case& c :
       {Case{kMaxMessageBytes, true}, Case{kMaxMessageBytes + 1, false}, Case{20'000'000, false}}) {
    SCOPED_TRACE(c.announced);
    auto wire = encode_message(c.announced, c.announced, 'x');
    auto next = encode_message(2, 2, 'n');
    wire.insert(wire.end(), next.begin(), next.end());
    auto got = assemble(wire, 65536);
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {
      EXPECT_EQ(got[0].size(), c.announced);
    }
    EXPECT_EQ(got.back(), "nn");
  }
}

TEST(MessageAssembler, GrowsWithTheBytesThatArriveNotWithTheAnnouncement) {
  MessageAssembler assembler;
  EXPECT_FALSE(assembler.push(SocketStream::make_length(kMaxMessageBytes)));
  EXPECT_EQ(assembler.capacity(), 0u);
  EXPECT_FALSE(assembler.push(SocketStream::make_data(Bytes::copy_from("abcd"))));
  EXPECT_EQ(assembler.buffered(), 4u);
  EXPECT_LT(assembler.capacity(), 64u);
  // A new announcement drops what was held of an unfinished message.
  EXPECT_FALSE(assembler.push(SocketStream::make_length(2)));
  EXPECT_EQ(assembler.buffered(), 0u);
  auto m = assembler.push(SocketStream::make_data(Bytes::copy_from("zz")));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->begin(), m->end()), "zz");
  // Data with no message announced is dropped.
  EXPECT_FALSE(assembler.push(SocketStream::make_data(Bytes::copy_from("stray"))));
  EXPECT_EQ(assembler.buffered(), 0u);
}

}  // namespace
}  // namespace ruvo_client_lib::socket
