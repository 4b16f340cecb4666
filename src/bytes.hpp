// The byte primitives of the sweep and of the search for line feeds, each
// beside its plain form. With rewrite.cpp's choice of the AVX2 sweep, the
// one place that knows the processor: x86-64 always has SSE2, so it needs
// no run-time check; elsewhere plain C++ gives the same results. A vector
// here is 16 bytes (32 with AVX2), compared or copied at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// GCC and clang can build a function for AVX2 alone, to run where the
// processor has it, which glibc tells (sys/platform/x86.h); not for
// Windows, whose stack they can't align for AVX's spills.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32) && __has_include(<sys/platform/x86.h>)
#define UNREF_AVX2_GROUPS 1  // NOLINT(cppcoreguidelines-macro-usage): tested by #ifdef
#include <immintrin.h>
// The header is C's: clang's C++ knows no _Bool, which is C++'s bool.
#ifdef __clang__
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cppcoreguidelines-macro-usage)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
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

// The group the sweep takes at a time: 64 bytes, or 16 where the trick is
// off (bench/tricks.md: groups_of_64).
inline constexpr std::size_t group_size = trick::groups_of_64 ? 64 : 16;

// The '&' bytes among the group at `p`, bit i for p[i]; where `copy_to`
// isn't null, the group is copied there too, from the same loads. Most
// groups hold no '&', which one test of all of them tells.
inline std::uint64_t amps_of_group(const char* p, char* copy_to) {
  constexpr std::size_t vectors = group_size / 16;
#ifdef __SSE2__
  const __m128i amp = _mm_set1_epi8('&');
  __m128i found[vectors];
  __m128i any = _mm_setzero_si128();
  for (std::size_t i = 0; i < vectors; ++i) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): unaligned vectors
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    if (copy_to != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + 16 * i), bytes);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    found[i] = _mm_cmpeq_epi8(bytes, amp);
    any = _mm_or_si128(any, found[i]);
  }
  if (_mm_movemask_epi8(any) == 0) return 0;
  std::uint64_t amps = 0;
  for (std::size_t i = 0; i < vectors; ++i)
    amps |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(found[i]))} << (16 * i);
  return amps;
#else
  if (copy_to != nullptr) std::memcpy(copy_to, p, group_size);
  std::uint64_t amps = 0;
  for (std::size_t i = 0; i < vectors; ++i)
    amps |= std::uint64_t{match16_plain(p + 16 * i, '&')} << (16 * i);
  return amps;
#endif
}

// Copies the group at `from` to `to`.
inline void copy_group(char* to, const char* from) { std::memcpy(to, from, group_size); }

// Where the text[0, n) begins in the group at `p`: bit i for p[i], from
// compares of the group shifted by each of the text's bytes, so that it
// reads n - 1 bytes past the group (bench/tricks.md: group_rules). Only
// built with vectors: plain C++ takes each '&' alone.
#ifdef __SSE2__
template <std::size_t n>
std::uint64_t text_starts(const char* p, const char* text) {
  std::uint64_t starts = 0;
  for (std::size_t i = 0; i < group_size; i += 16) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): unaligned vectors
    __m128i all = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                 _mm_set1_epi8(text[0]));
#pragma GCC unroll 16
    for (std::size_t k = 1; k < n; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
      all = _mm_and_si128(all, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(text[k])));
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    starts |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(all))} << i;
  }
  return starts;
}
#endif

// The ones above, as a sweep takes them.
struct narrow_groups {
  static std::uint64_t amps(const char* p, char* copy_to) { return amps_of_group(p, copy_to); }
  static void copy(char* to, const char* from) { copy_group(to, from); }
#ifdef __SSE2__
  static constexpr bool has_starts = true;
  template <std::size_t n>
  static std::uint64_t starts(const char* p, const char* text) {
    return text_starts<n>(p, text);
  }
#else
  static constexpr bool has_starts = false;
  template <std::size_t n>
  static std::uint64_t starts(const char* /*p*/, const char* /*text*/) {
    return 0;
  }
#endif
};

#ifdef UNREF_AVX2_GROUPS
// The same for groups of 64 bytes, 32 bytes a vector, for a function
// built for AVX2 (bench/tricks.md: avx2_groups).
struct avx2_groups {
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): unaligned vectors
  [[gnu::target("avx2")]] static std::uint64_t amps(const char* p, char* copy_to) {
    const __m256i amp = _mm256_set1_epi8('&');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (copy_to != nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to + 32), high);
    }
    const __m256i low_amps = _mm256_cmpeq_epi8(low, amp);
    const __m256i high_amps = _mm256_cmpeq_epi8(high, amp);
    const __m256i any = _mm256_or_si256(low_amps, high_amps);
    if (_mm256_testz_si256(any, any) != 0) return 0;
    const auto lows = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_amps));
    const auto highs = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_amps));
    return std::uint64_t{lows} | std::uint64_t{highs} << 32;
  }
  static constexpr bool has_starts = true;
  template <std::size_t n>
  [[gnu::target("avx2")]] static std::uint64_t starts(const char* p, const char* text) {
    __m256i low = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                    _mm256_set1_epi8(text[0]));
    __m256i high = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                                     _mm256_set1_epi8(text[0]));
#pragma GCC unroll 16
    for (std::size_t k = 1; k < n; ++k) {
      const __m256i c = _mm256_set1_epi8(text[k]);
      const __m256i lows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
      const __m256i highs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + k));
      low = _mm256_and_si256(low, _mm256_cmpeq_epi8(lows, c));
      high = _mm256_and_si256(high, _mm256_cmpeq_epi8(highs, c));
    }
    const auto lows = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    const auto highs = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
    return std::uint64_t{lows} | std::uint64_t{highs} << 32;
  }
  [[gnu::target("avx2")]] static void copy(char* to, const char* from) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), high);
  }
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
};
#endif

// The last line feed in [lo, hi), or nullptr: 64 bytes at a time from the
// end, in four 16-byte compares (the "words" of the switch's name), as the
// line feed is usually a line's length back, or less (bench/tricks.md:
// lf_by_words). The first bytes read may start up to 63
// bytes before lo, which the caller leaves readable.
inline const char* last_lf(const char* lo, const char* hi) {
  if constexpr (!trick::lf_by_words) {
    while (hi > lo)
      if (*--hi == '\n') return hi;
    return nullptr;
  }
  for (; hi > lo; hi -= 64) {
    const char* const base = hi - 64;
    std::uint64_t lfs = 0;
    for (std::size_t i = 0; i < 64; i += 16) lfs |= std::uint64_t{match16(base + i, '\n')} << i;
    if (base < lo) lfs &= ~std::uint64_t{0} << (lo - base);
    if (lfs != 0) return base + (63 - std::countl_zero(lfs));
  }
  return nullptr;
}

}  // namespace unref
