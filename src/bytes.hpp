// Searching and copying 16 bytes at a time: the one place that knows the
// processor.
// x86-64 always has SSE2, so it needs no run-time check; elsewhere a loop
// of plain C++ gives the same masks.
#pragma once

#include <cstddef>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace unref {

// Which of the 16 bytes at `p` equal `c`: bit i of the result for p[i].
inline unsigned match16(const char* p, char c) {
#ifdef __SSE2__
  // The intrinsic takes its unaligned address as a vector pointer.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto* const at = reinterpret_cast<const __m128i*>(p);
  const __m128i bytes = _mm_loadu_si128(at);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<unsigned>(p[i] == c) << i;
  return mask;
#endif
}

// Copies n bytes from `from` to `to`, two buffers apart, in whole 64-byte
// words, at least one: up to 64 bytes past n are read and written too. A
// short copy is then the same few loads and stores whatever its length,
// where a call to memcpy would branch on it, mispredicted as often as the
// lengths change: dense text takes 113.0 M cycles in bench/model.sh,
// against 139.0 M with memcpy, and typical text 9.6 M against 10.0 M (one
// line, with its long copies, 10.0 M against 9.9 M).
inline void copy_words(char* to, const char* from, std::size_t n) {
  std::size_t i = 0;
  do {
    std::memcpy(to + i, from + i, 64);
    i += 64;
  } while (i < n);
}

}  // namespace unref
