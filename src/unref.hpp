// UNREF: restores four HTML numeric character references to the bytes they
// stand for. This header is the rewriting core shared by the driver, the
// tests and the fuzzer; it uses nothing beyond the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bytes.hpp"

namespace unref {

// One rule of the table: the reference text it restores, and the byte it
// becomes.
struct ref_rule {
  std::string_view text;
  unsigned char code;
};

// The rules, in the order they run: what the documents name.
std::span<const ref_rule> ref_rules();

// Size of each chunk buffer. A chunk holds at most buf_size - 1 bytes.
inline constexpr std::size_t buf_size = 1024;

// Longest reference text the rules look for; a tail shorter than this can
// still grow into one when the next chunk is read.
inline constexpr std::size_t longest_ref = 10;

// Bytes past the end of a text that the rewriting may read, and past the
// end of its output that it may write, as it scans and copies in whole
// words of 16 and 64 bytes: every buffer it reads or writes a chunk in has
// this many bytes more than the chunk.
inline constexpr std::size_t text_slack = 64 + 16;

// Most occurrences of one rule that a chunk can hold.
inline constexpr std::size_t max_hits = buf_size / 2;

// Where a pattern may occur in the text a pass reads: offsets from the
// text's start, ascending, from `next` to `end`. A pass's own cursor holds
// just its rule's occurrences, found by one scan of the chunk.
struct hit_cursor {
  const std::uint16_t* next;
  const std::uint16_t* end;
  const char* text;
};

// One substitution step: finds the leftmost occurrence of `pattern` in
// [read_pos, read_end) among the places at `hits`, copies the bytes before
// it to write_pos, writes `code` in place of the occurrence and moves both
// cursors past what was consumed and written. Returns 1 on a replacement,
// 0 when the pattern no longer occurs; then neither cursor nor the output
// has changed. A place where the text ends before the pattern would is
// passed over: the scan that finds the places looks past the text's end,
// and this is the one check of a hit's length. The output is another
// buffer; the copy may read and write up to 64 bytes past what it copies,
// which text_slack leaves room for.
inline int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                        std::string_view pattern, unsigned char code, hit_cursor& hits) {
  for (; hits.next != hits.end; ++hits.next) {
    const char* const at = hits.text + *hits.next;
    if (at < read_pos || static_cast<std::size_t>(read_end - at) < pattern.size() ||
        std::memcmp(at, pattern.data(), pattern.size()) != 0)
      continue;
    const auto lead = static_cast<std::size_t>(at - read_pos);
    copy_words(write_pos, read_pos, lead);
    write_pos += lead;
    *write_pos++ = static_cast<char>(code);
    read_pos = at + pattern.size();
    ++hits.next;
    return 1;
  }
  return 0;
}

// Runs every rule, in table order, over the `len` bytes of line_buf
// (len < buf_size). The rewritten text is left in out_buf, and a copy of
// it in line_buf; returns its length. The tests and the benchmark call it;
// the copy loop calls rewrite_into, which saves the copies.
std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf);

// The same passes for the copy loop: rewrites text[0, len) and writes the
// result to `out`. Each pass but the last writes out_buf and line_buf in
// turn, and reads what the one before it wrote; the last pass writes
// `out`. The text may be in line_buf. Every buffer has text_slack bytes
// more than a chunk. Returns the result's length.
std::size_t rewrite_into(const char* text, std::size_t len, char* out, char* line_buf,
                         char* out_buf);

// Whether the 16 bytes at `at` begin with a reference text: true for
// every reference, and also for a text that ends before `at` + 16 where
// the bytes that follow it would complete one, which its rewriting leaves.
bool may_begin_ref(const char* at);

// Length of the tail of text[0, len) that is the start of a reference text
// but not yet a whole one, so that a following chunk could complete it.
std::size_t partial_ref_tail(const char* text, std::size_t len);

}  // namespace unref
