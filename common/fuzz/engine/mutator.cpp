/*
 * Mutates a fuzz input in place. mutate applies a power-of-two number of random edits, each chosen
 * by edit_once from fourteen case numbers, then trims the result to max_len. Overwrites and
 * inserts go through write_at, which drops an edit that would run past the end or past max_len
 * instead of shortening it. Operand edits take values that the coverage hooks kept from recent
 * comparisons, and splices take pieces of corpus entries. All randomness comes from the caller's
 * Rng, so a fixed seed repeats the same edits.
 */
#include "engine/mutator.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/coverage.hpp"

namespace ruvo_common::fuzz {
namespace {

// Bytes that mean something to the codecs: MessagePack markers at range edges, varint
// prefixes, signs and limits.
// clang-format off
constexpr std::uint8_t kInterestingBytes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x3F, 0x40, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
    0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
    0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC,
    0xDD, 0xDE, 0xDF, 0xE0, 0xFE, 0xFF};
constexpr std::uint32_t kInterestingWords[] = {
    0,          1,          0x7F,       0x80,       0xFF,       0x100,      0x3FFF,
    0x4000,     0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x3FFFFFFF, 0x40000000,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 1024,       4096,       65535};
// clang-format on

void write_at(Input& input, std::size_t at, const std::uint8_t* bytes, std::size_t n,
              std::size_t max_len, bool insert) {
  if (insert) {
    if (input.size() + n > max_len) return;
    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes, bytes + n);
    return;
  }
  // An overwrite that would run past the end is dropped whole, not shortened: 4 bytes at offset 7
  // of a 10-byte input change nothing.
  if (at + n > input.size()) return;
  std::memcpy(input.data() + at, bytes, n);
}

void write_integer(Input& input, std::size_t at, std::uint64_t v, std::size_t n, bool big_endian,
                   std::size_t max_len, bool insert) {
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < n; ++i) {
    // Only the low n bytes of v are written. For v = 0x1234 and n = 2, big-endian gives 12 34 and
    // little-endian gives 34 12.
    const std::size_t shift = 8 * (big_endian ? n - 1 - i : i);
    bytes[i] = static_cast<std::uint8_t>(v >> shift);
  }
  write_at(input, at, bytes, n, max_len, insert);
}

// An operand of a recent comparison, written over or into the input. Integers go in either
// byte order (the codecs are big-endian, the host is not).
void use_operand(Input& input, std::size_t max_len, Rng& rng) {
  const coverage::Operand* found = coverage::pick_operand(rng.next());
  if (found == nullptr) return;
  const coverage::Operand& o = *found;
  // An empty input can only take an insert. An insert position may equal the size, so the operand
  // can also go at the end.
  const bool insert = input.empty() || rng.chance(2);
  const std::size_t at = rng.below(input.size() + (insert ? 1 : 0));
  if (o.integer) {
    std::uint64_t v;
    // All 8 bytes are read, but write_integer keeps only the low o.size bytes. These are the bytes
    // note_integer stored, given the host's little-endian order.
    std::memcpy(&v, o.bytes, sizeof v);
    write_integer(input, at, v, o.size, rng.chance(2), max_len, insert);
  } else {
    write_at(input, at, o.bytes, o.size, max_len, insert);
  }
}

void edit_once(Input& input, std::span<const Input> corpus, std::size_t max_len, Rng& rng) {
  const std::size_t size = input.size();
  switch (rng.below(14)) {
    case 0:  // flip a bit
      if (size) input[rng.below(size)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:  // a random byte
      if (size) input[rng.below(size)] = static_cast<std::uint8_t>(rng.next());
      break;
    case 2:  // an interesting byte, over or in
      if (size && rng.chance(2)) {
        input[rng.below(size)] = kInterestingBytes[rng.below(std::size(kInterestingBytes))];
      } else if (size < max_len) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng.below(size + 1)),
                     kInterestingBytes[rng.below(std::size(kInterestingBytes))]);
      }
      break;
    case 3: {  // an interesting 16- or 32-bit word
      const std::size_t n = rng.chance(2) ? 2 : 4;
      const bool insert = rng.chance(3);
      // An overwrite needs n bytes in place, so its last start is size - n. For size 5 and n 4,
      // the start is 0 or 1.
      if (!insert && size < n) break;
      write_integer(input, rng.below(size - (insert ? 0 : n) + 1),
                    kInterestingWords[rng.below(std::size(kInterestingWords))], n, rng.chance(2),
                    max_len, insert);
      break;
    }
    case 4:  // small arithmetic on a byte
      // below(35) - 17 spans -17 to 17 and wraps as unsigned. The byte cast makes it a signed
      // step: a draw of 3 gives 0xF2, which lowers the byte by 14.
      if (size) input[rng.below(size)] += static_cast<std::uint8_t>(rng.below(35) - 17);
      break;
    case 5: {  // erase a run
      if (size == 0) break;
      const std::size_t at = rng.below(size);
      // The run is 1 to 16 bytes long and never reaches past the end of the input.
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(size - at, 16));
      input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 6: {  // insert a run of one byte or of random bytes
      // The run is up to 128 bytes when rng.chance(4) holds, otherwise up to 8. Too long a run is
      // skipped.
      const std::size_t n = 1 + rng.below(rng.chance(4) ? 128 : 8);
      if (size + n > max_len) break;
      Input run(n, static_cast<std::uint8_t>(rng.next()));
      if (rng.chance(2)) {
        for (auto& b : run) b = static_cast<std::uint8_t>(rng.next());
      }
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng.below(size + 1)), run.begin(),
                   run.end());
      break;
    }
    case 7: {  // copy a chunk of the input to another place, over or in
      if (size < 2) break;
      const std::size_t from = rng.below(size);
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(size - from, 64));
      const Input chunk(input.begin() + static_cast<std::ptrdiff_t>(from),
                        input.begin() + static_cast<std::ptrdiff_t>(from + n));
      const bool insert = rng.chance(2);
      write_at(input, rng.below(size - (insert ? 0 : n) + 1), chunk.data(), n, max_len, insert);
      break;
    }
    case 8: {  // splice: a piece of another entry
      if (corpus.empty()) break;
      const Input& other = corpus[rng.below(corpus.size())];
      if (other.empty()) break;
      const std::size_t from = rng.below(other.size());
      const std::size_t n = 1 + rng.below(other.size() - from);
      if (rng.chance(2)) {  // cross over: our head, its tail
        input.resize(rng.below(size + 1));
        // The inner min keeps the subtraction from wrapping: when the kept head already fills
        // max_len, nothing is appended.
        const std::size_t keep = std::min(n, max_len - std::min(max_len, input.size()));
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + keep));
      } else {
        // This goes through write_at, so a piece that would push the input past max_len is dropped
        // whole.
        write_at(input, rng.below(size + 1), other.data() + from, n, max_len, true);
      }
      break;
    }
    // Three of the fourteen case numbers lead to an operand, so comparison values are tried more
    // often than any other single edit.
    case 9:
    case 10:
    case 11:
      use_operand(input, max_len, rng);
      break;
    case 12:  // truncate
      if (size) input.resize(rng.below(size));
      break;
    default: {  // swap two bytes
      if (size < 2) break;
      // The two picks may be the same byte, in which case the input is left unchanged.
      std::swap(input[rng.below(size)], input[rng.below(size)]);
      break;
    }
  }
}

}  // namespace

void mutate(Input& input, std::span<const Input> corpus, std::size_t max_len, Rng& rng) {
  // The number of edits is 1, 2, 4, 8 or 16.
  const std::size_t edits = std::size_t{1} << rng.below(5);
  for (std::size_t i = 0; i < edits; ++i) edit_once(input, corpus, max_len, rng);
  // An input copied from a corpus entry can already be longer than a smaller max_len, and
  // overwrites do not shorten it. This trim enforces the limit.
  if (input.size() > max_len) input.resize(max_len);
}

}  // namespace ruvo_common::fuzz
