// The rewriting of one chunk, as the copy loop (copy.cpp) and the tests of
// the rewriting call it; rewrite.cpp holds it, with the rule table. It uses
// nothing beyond the C++ standard library.
#pragma once

#include <cstddef>

namespace unref {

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

// Runs every rule, in table order, over the `len` bytes of line_buf
// (len < buf_size). The rewritten text is left in out_buf, and a copy of
// it in line_buf; returns its length. The tests call it; the copy loop
// scans and rewrites its chunks where they lie, which saves the copies.
std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf);

// The number no rule has: no table holds 63 rules.
inline constexpr std::size_t no_rule = 63;

// The first rule, in table order, whose reference text the 16 bytes at
// `at` begin with, or no_rule. The bytes are compared as they stand, past
// the text's end too: a reference cut short by the end can be taken for
// one here, and its rewriting then finds it too short and leaves it.
std::size_t rule_of(const char* at);

// The copy loop's scan of a chunk that begins at `text`: scans
// text[from, limit), filing each reference under its rule, and stops
// after the first line feed. Returns where it stopped: the chunk's length
// when it holds its line feed, else `limit`, and the scan may go on from
// there. A scan from 0 starts a new chunk; `first_rule` is the rule of the
// reference the text begins with, where the copy loop knows it already,
// else no_rule. Reads up to 63 bytes past `limit`.
std::size_t scan_chunk(const char* text, std::size_t from, std::size_t limit,
                       std::size_t first_rule);

// The same for a chunk whose end is known: scans all of text[0, len).
void scan_whole_chunk(const char* text, std::size_t len, std::size_t first_rule);

// The passes over the chunk text[0, len) that scan_chunk scanned, in table
// order, each over the text the one before it left, writing the result to
// `out`. Each pass but the last writes out_buf and line_buf in turn; the
// last writes `out`. The text may be in line_buf. Every buffer has
// text_slack bytes more than a chunk. Returns the result's length.
std::size_t rewrite_scanned(const char* text, std::size_t len, char* out, char* line_buf,
                            char* out_buf);

// Length of the tail of text[0, len) that is the start of a reference text
// but not yet a whole one, so that a following chunk could complete it.
std::size_t partial_ref_tail(const char* text, std::size_t len);

}  // namespace unref
