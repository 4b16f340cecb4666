// The byte primitives of the copy loop and the rewriting: searching and
// copying 16 or 64 bytes at a time, each beside its plain form. The one
// place that knows the processor: x86-64 always has SSE2, so it needs no
// run-time check; elsewhere plain C++ gives the same results.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tricks.hpp"

namespace unref {

// Which of the 16 bytes at `p` equal `c`: bit i of the result for p[i].
inline unsigned match16_plain(const char* p, char c) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<unsigned>(p[i] == c) << i;
  return mask;
}

inline unsigned match16(const char* p, char c) {
#ifdef __SSE2__
  // The intrinsic takes its unaligned address as a vector pointer.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto* const at = reinterpret_cast<const __m128i*>(p);
  const __m128i bytes = _mm_loadu_si128(at);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
#else
  return match16_plain(p, c);
#endif
}

// How many bytes a chunk's scan looks at in one step: a word of 64 rather
// than 16 (bench/tricks.md: masks_of_64).
inline constexpr std::size_t amp_span = trick::masks_of_64 ? 64 : 16;

// The '&' bytes and the line feeds among the amp_span bytes at `p`, of
// which `n` belong to the text, as the bits of two masks: all amp_span
// bytes are read.
struct amp_lf_masks {
  std::uint64_t amps;
  std::uint64_t lfs;
};

inline amp_lf_masks amps_and_lfs(const char* p, std::size_t n) {
  amp_lf_masks m{0, 0};
  for (std::size_t i = 0; i < amp_span / 16; ++i) {
    m.amps |= std::uint64_t{match16(p + 16 * i, '&')} << (16 * i);
    m.lfs |= std::uint64_t{match16(p + 16 * i, '\n')} << (16 * i);
  }
  if (n < 64) {
    const std::uint64_t text = (std::uint64_t{1} << n) - 1;
    m.amps &= text;
    m.lfs &= text;
  }
  return m;
}

// The last line feed in [lo, hi), or nullptr: sixteen bytes at a time from
// the end, as the line feed is usually a line's length back
// (bench/tricks.md: lf_by_words). The first word read may start up to 15
// bytes before lo, which the caller leaves readable.
inline const char* last_lf(const char* lo, const char* hi) {
  if constexpr (!trick::lf_by_words) {
    while (hi > lo)
      if (*--hi == '\n') return hi;
    return nullptr;
  }
  for (; hi > lo; hi -= 16) {
    const char* const base = hi - 16;
    unsigned lfs = match16(base, '\n');
    if (base < lo) lfs &= ~0U << (lo - base);
    if (lfs != 0) return base + (31 - std::countl_zero(lfs));
  }
  return nullptr;
}

// Copies n bytes from `from` to `to`, two buffers apart, in whole 64-byte
// words, at least one: up to 64 bytes past n are read and written too. A
// short copy is then the same few loads and stores whatever its length,
// where memcpy would branch on it, mispredicted as often as the lengths
// change (bench/tricks.md: word_copies).
inline void copy_words(char* to, const char* from, std::size_t n) {
  if constexpr (!trick::word_copies) {
    std::memcpy(to, from, n);
    return;
  }
  std::size_t i = 0;
  do {
    std::memcpy(to + i, from + i, 64);
    i += 64;
  } while (i < n);
}

}  // namespace unref
