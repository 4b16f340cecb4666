// The byte primitives against their plain forms, on random bytes rich in
// '&' and line feeds, at every alignment and at lengths around the 16- and
// 64-byte words they work in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "bytes.hpp"

namespace {

// The furthest position used is 64 of margin + offset 63 + length 200 + 64 of slack = 391, so 512
// leaves bytes beyond it to check. A longer length or a wider offset must still fit.
constexpr std::size_t room = 512;

// Bytes where '&' and '\n' are common, with 64 aligned bytes of margin
// on either side.
struct random_bytes {
  alignas(64) std::array<char, room> bytes{};

  // The seed alone decides the bytes, so the seed a failure prints is enough to get the same text
  // again.
  explicit random_bytes(unsigned seed) {
    std::mt19937 rng(seed);
    for (char& b : bytes) {
      // Two of the eight values force an '&' or a line feed; the other six take any byte, which
      // can be one of those too.
      const unsigned r = rng() % 8;
      b = r == 0 ? '&' : r == 1 ? '\n' : static_cast<char>(rng());
    }
  }
  // The array is aligned to 64, so `offset` is also the pointer's distance past a 64-byte
  // boundary, for offsets below 64.
  [[nodiscard]] const char* at(std::size_t offset) const { return bytes.data() + 64 + offset; }
};

// Zero, then one below, at and one above 16, 32, 64 and 128, where a word is just short, full or
// just begun.
const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200};

TEST(Bytes, Match16IsItsPlainForm) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const random_bytes r(seed);
    for (std::size_t align = 0; align < 64; ++align)
      for (const char c : {'&', '\n', '\0', '\x8B'})
        ASSERT_EQ(unref::match16(r.at(align), c), unref::match16_plain(r.at(align), c))
            << "seed " << seed << ", offset " << align << ", byte " << int{c};
  }
}

// A group's '&' mask is the plain one, and the copy made from the same
// loads is the group's bytes, with nothing written past them.
TEST(Bytes, AmpsOfGroupMarkAndCopyTheGroup) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const random_bytes r(seed);
    for (std::size_t align = 0; align < 64; ++align) {
      std::uint64_t amps = 0;
      for (std::size_t i = 0; i < unref::group_size; ++i)
        if (r.at(align)[i] == '&') amps |= std::uint64_t{1} << i;
      ASSERT_EQ(unref::amps_of_group(r.at(align), nullptr), amps)
          << "seed " << seed << ", offset " << align;
      alignas(64) std::array<char, room> out{};
      out.fill('~');
      char* const to = out.data() + 64 + align % 16;
      ASSERT_EQ(unref::amps_of_group(r.at(align), to), amps) << "seed " << seed;
      ASSERT_EQ(std::memcmp(to, r.at(align), unref::group_size), 0) << "offset " << align;
      ASSERT_EQ(to[-1], '~') << "offset " << align;
      ASSERT_EQ(to[unref::group_size], '~') << "offset " << align;
    }
  }
}

TEST(Bytes, LastLfIsTheLastLineFeedOfTheSpan) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const random_bytes r(seed);
    for (std::size_t align = 0; align < 64; ++align) {
      for (const std::size_t n : lengths) {
        const char* const lo = r.at(align);
        // Stays null when the span holds no line feed, as when n is 0.
        const char* plain = nullptr;
        // Steps back before it reads, so the byte at lo + n is never looked at and the one at lo
        // is.
        for (const char* p = lo + n; p > lo;)
          if (*--p == '\n') {
            plain = p;
            break;
          }
        ASSERT_EQ(unref::last_lf(lo, lo + n), plain)
            << "seed " << seed << ", offset " << align << ", length " << n;
      }
    }
  }
}

}  // namespace
