// The speed tricks of the program, each of which can be switched off to
// measure what it gains: a build with -DUNREF_PLAIN='"name other_name"'
// does the named ones the plain way. bench/tricks.sh builds the program
// with each off in turn and writes bench/tricks.md, the table of what each
// gains, with a row named as its switch here; the comment at the code of
// each switch names that row. The table's other rows are no switch of
// this file: static linking (CMake's UNREF_STATIC), and the whole aligned
// blocks that the copy loop always reads and writes, timed as dd copies
// with two block sizes. Every trick is on in the program.
#pragma once

#include <string_view>

#ifndef UNREF_PLAIN
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): the build sets it, as -DUNREF_PLAIN
#define UNREF_PLAIN ""
#endif

namespace unref::trick {

// Whether UNREF_PLAIN leaves the trick `name` on.
consteval bool on(std::string_view name) {
  const std::string_view plain = UNREF_PLAIN;  // NOLINT(readability-redundant-string-init)
  for (std::size_t at = plain.find(name); at != std::string_view::npos;
       at = plain.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || plain[at - 1] == ' ') && (end == plain.size() || plain[end] == ' '))
      return false;
  }
  return true;
}

inline constexpr bool fused_sweep = on("fused_sweep");
inline constexpr bool groups_of_64 = on("groups_of_64");
inline constexpr bool avx2_groups = on("avx2_groups");
inline constexpr bool group_rules = on("group_rules");
inline constexpr bool chunks_in_sweep = on("chunks_in_sweep");
inline constexpr bool blocks_as_read = on("blocks_as_read");
inline constexpr bool lf_by_words = on("lf_by_words");
inline constexpr bool kept_lf = on("kept_lf");
inline constexpr bool no_truncate_empty = on("no_truncate_empty");

}  // namespace unref::trick
