// UNREF: restores four HTML numeric character references to the bytes they
// stand for. This header is the rewriting core shared by the driver, the
// tests and the fuzzer; it uses nothing beyond the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace unref {

// Size of each chunk buffer. A chunk holds at most buf_size - 1 bytes.
inline constexpr std::size_t buf_size = 1024;

// Longest reference text the rules look for; a tail shorter than this can
// still grow into one when the next chunk is read.
inline constexpr std::size_t longest_ref = 10;

// The places in a text where a reference may begin: the offsets of its
// '&' bytes, in ascending order. Every reference text begins with '&' and
// holds no other, so a search needs to look nowhere else.
struct amp_marks {
  std::uint16_t at[buf_size];
  std::size_t count;
};

// Fills `marks` with the '&' bytes of text[0, len), len < buf_size.
void mark_amps(const char* text, std::size_t len, amp_marks& marks);

// A search's view of the marks of the text being read: the ones not looked
// at yet, and where the ones passed over go, renumbered for the output,
// so that the marks describe the output when a pass ends.
struct mark_cursor {
  const std::uint16_t* next;  // next mark to look at
  const std::uint16_t* end;
  std::uint16_t* kept;  // marks passed over, as offsets in the output
  const char* text;     // what `next` counts from
  const char* out;      // what `kept` counts from
};

// One substitution step: finds the leftmost occurrence of `pattern` in
// [read_pos, read_end), among the marks at `marks.next` on, copies the
// bytes before it to write_pos, writes `code` in place of the occurrence
// and moves both cursors past what was consumed and written. Returns 1 on
// a replacement, 0 when the pattern no longer occurs; then neither cursor
// nor the output has changed.
int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code, mark_cursor& marks);

// Runs every rule, in table order, over the `len` bytes of line_buf, each
// pass writing its output to the other of line_buf and out_buf. Returns the
// rewritten length; the rewritten text is left in line_buf. len < buf_size,
// and each buffer needs room for len bytes only: no pass writes more than
// it reads.
std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf);

// The same passes, for a caller that takes the result wherever it ends up:
// in `text` or in `spare` (which needs room for len bytes), so that it
// isn't copied back.
std::string_view rewrite_text(char* text, std::size_t len, char* spare);

// Length of the tail of text[0, len) that is the start of a reference text
// but not yet a whole one, so that a following chunk could complete it.
std::size_t partial_ref_tail(const char* text, std::size_t len);

}  // namespace unref
