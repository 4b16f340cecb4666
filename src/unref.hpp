// The rewriting of a chunk by the rule table, in its two forms, as the copy
// loop (copy.cpp) and the tests call them; rewrite.cpp holds them, with the
// table. It uses nothing beyond the C++ standard library.
#pragma once

#include <cstddef>

namespace unref {

// A chunk is what one read of a driver that reads its source a line at a
// time into a buffer of buf_size bytes would get (copy.cpp says more): at
// most chunk_max bytes. No such driver runs; only the literal form keeps
// buffers of this size, and the fused sweep needs none, as it writes from
// the block read straight into the output block.
inline constexpr std::size_t buf_size = 1024;
inline constexpr std::size_t chunk_max = buf_size - 1;

// Longest reference text the rules look for; a tail shorter than this can
// still grow into one when the next chunk is read.
inline constexpr std::size_t longest_ref = 10;

// Bytes past the end of a text that the sweep may read, and past the end
// of its output that it may write (73 and 64, see `sweep`), rounded up:
// every buffer it reads or writes in has this many bytes more than its
// text.
inline constexpr std::size_t text_slack = 64 + 16;

// The literal form: every rule's pass, in table order, over the `len`
// bytes of line_buf (len < buf_size), each pass a loop of replace_next
// into out_buf and a copy back. The rewritten text is left in out_buf, and
// a copy of it in line_buf; returns its length.
std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf);

// Why a search stopped where it did.
enum class stop : unsigned char {
  ref,        // at a reference: `at`, `len` and `code` are its
  unsettled,  // at an '&' at or after `settled` (below), which may begin
              // a reference that bytes not yet read complete
  end,        // at `to`, or where a reference restored last ends past it
};

// Where a search stopped, and why; at a reference, its length and the
// byte it becomes (else a length of 0).
struct ref_found {
  std::size_t at;
  std::size_t len;
  char code;
  enum stop stop;
};

// The searches below read texts that end with a NUL where their bytes
// end, which no pattern holds (each is a NUL-terminated text): so no
// pattern matches past their end.

// The searches take a bound `settled`: the bytes at an '&' before it are
// all read, as far as any pattern reaches, so whether it begins a
// reference is settled; at an '&' at or after it, the bytes not yet read
// may complete one, and the search stops there (stop::unsettled).

// The first reference that begins in text[from, to), or else the first
// '&' at or after `settled`, or else `to` (stop::end).
ref_found find_ref(const char* text, std::size_t from, std::size_t to, std::size_t settled);

// What a sweep wrote, and where it stopped.
struct swept {
  ref_found stop;
  std::size_t written;
};

// The copy loop's cuts of the chunks (copy.cpp), which the sweep asks at
// a reference that ends past the chunk it restores in.
struct chunk_cutter;

// The end of the chunk that holds the reference at text[at, at + len), a
// later chunk, as `cutter` cuts it; 0 where it can't be cut yet (it may
// end past what is read).
std::size_t cut_for_sweep(chunk_cutter& cutter, std::size_t at, std::size_t len);

// The fused form: one sweep over text[from, to) that writes it to `out`
// with every reference that ends by `chunk_end` restored, and stops at the
// first reference that ends past it, which a later chunk will restore
// (stop::ref), or at an '&' at or after `settled` (as find_ref does), or
// at `to`. Given `more`, it asks it for the chunk of such a reference, and
// goes on through that chunk as through the first, stopping there only
// where it can't be cut yet. A reference that it restores may end past
// `to`; stop.at is then where it ends. A chunk_end at or before `from`
// restores none. Reads up to 73 bytes past `to` (a reference that begins
// before it, and the 64 bytes after that), and may write 64 past what it
// wrote.
swept sweep(const char* text, std::size_t from, std::size_t to, std::size_t settled,
            std::size_t chunk_end, char* out, chunk_cutter* more = nullptr);

// The same sweep in groups of 16-byte vectors, whatever the processor, as
// it runs where it lacks AVX2: for the tests, which hold the two against
// each other.
swept sweep_narrow(const char* text, std::size_t from, std::size_t to, std::size_t settled,
                   std::size_t chunk_end, char* out, chunk_cutter* more = nullptr);

// Length of the tail of text[0, len) that is the start of a reference text
// but not yet a whole one, so that a following chunk could complete it:
// at most longest_ref - 1 bytes, from the last '&' among them, as a
// pattern holds one '&', at its start.
std::size_t partial_ref_tail(const char* text, std::size_t len);

}  // namespace unref
