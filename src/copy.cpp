// The copy loop. The rewriting works on chunks: at most 1023 bytes of the
// source, each ending after its line feed or at the 1023rd byte, each
// rewritten by one pass for each rule of the table, in its order. Most bytes
// never need a chunk of their own: everything before an '&' that begins a
// reference is written as it stands, so the loop keeps just enough
// bookkeeping (`anchor`, `fresh`, `lf_from`, `lf`) to know where the chunk
// of each such '&' starts and ends. Where a chunk ends inside a line, the
// tail that could still become a reference is held back and rewritten in
// front of the next chunk, so that the result is always that of the
// table's replacements made over the whole file.
#include "copy.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "bytes.hpp"
#include "unref.hpp"

namespace unref {
namespace {

// A chunk ends after a line feed, after chunk_max bytes, or at end of file.
constexpr std::size_t chunk_max = buf_size - 1;

// The source is read in whole blocks, each at a file offset that is a
// multiple of the block, into the block part of in_buf. What a block leaves
// unread (the start of a chunk, shorter than a chunk) moves into the room in
// front of the block before the next read, so the file offsets stay aligned.
// Output gathers in out_block and leaves in whole blocks too, each at a
// multiple of out_size; only the last one may be shorter. On a disk both
// halve the time the kernel spends on the copy.
#ifndef UNREF_READ_BLOCK
#define UNREF_READ_BLOCK (std::size_t{64} * 1024)
#endif
constexpr std::size_t block_size = UNREF_READ_BLOCK;  // smaller in the fuzzer, to reach refills
constexpr std::size_t front_room = 4096;              // a page, so the block starts on one
constexpr std::size_t out_size = std::size_t{64} * 1024;
static_assert(front_room >= chunk_max + 16 && block_size >= 2 * buf_size);

// A build with UNREF_CHUNK_TRACE writes "chunk END" to standard error for
// each chunk it rewrites, END being the source offset just past the
// chunk's last byte, so that tests can see where chunks are cut. Never on
// in a release.
#ifdef UNREF_CHUNK_TRACE
constexpr bool chunk_trace = true;
#else
constexpr bool chunk_trace = false;
#endif

// Every text that is rewritten lies in in_buf or line_buf, each with the
// slack that the rewriting may read past a text's end. A chunk's last pass
// writes straight into out_block, which has room for one more chunk past
// a whole block.
alignas(4096) char in_buf[front_room + block_size + text_slack];
alignas(4096) char out_block[out_size + buf_size + text_slack];
char line_buf[buf_size + text_slack];
char out_buf[buf_size + text_slack];

struct reader {
  std::FILE* stream;
  std::size_t pos = front_room;  // first byte neither written nor in a chunk
  std::size_t end = front_room;  // end of the bytes read so far
  // A chunk begins at `anchor` (anchor <= pos), and a byte's offset in its
  // chunk is at most its distance from there: line feeds in between may be
  // unknown, as plain lines are never searched for them. That bound is
  // enough for any line shorter than a chunk, and cheaper than finding the
  // exact offset of every '&' (bench/tricks.md: chunk_anchor).
  std::size_t anchor = front_room;
  std::size_t fresh = front_room;  // bytes before this are not the stream's
  // No line feed lies in [lf_from, lf), and lf is one, or end. Found once
  // and kept until pos passes it: one scan of a long line, not one for
  // each of its chunks (bench/tricks.md: kept_lf).
  std::size_t lf_from = 1;
  std::size_t lf = 0;
  bool drained = false;  // the stream gave all it will give
  // The source offset of in_buf[0], modulo 2^64: of in_buf[i], base + i.
  std::uint64_t base = std::uint64_t{0} - front_room;

  explicit reader(std::FILE* s) : stream(s) {}

  [[nodiscard]] std::size_t find(char c, std::size_t from) const {
    const void* hit = std::memchr(in_buf + from, c, end - from);
    return hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(hit) - in_buf);
  }

  std::size_t next_lf() {
    if (!trick::kept_lf || lf_from > pos || lf < pos) {
      lf = find('\n', pos);
      lf_from = pos;
    }
    return lf;
  }

  // Moves the anchor to the start of the chunk that holds the byte at x,
  // so that x - anchor is that byte's exact offset: a chunk starts after
  // each line feed, and every chunk_max bytes of a line. last_lf may read
  // up to 15 bytes before lo, never before in_buf, as no text starts less
  // than front_room - chunk_max bytes into it.
  void anchor_at(std::size_t x) {
    const std::size_t lo = anchor > fresh ? anchor : fresh;
    if (lf_from > lo || lf < x) {
      const char* const lf_before = last_lf(in_buf + lo, in_buf + x);
      if (lf_before != nullptr) anchor = static_cast<std::size_t>(lf_before + 1 - in_buf);
    }
    anchor = x - (x - anchor) % chunk_max;
  }

  // Reads the next block behind the unread bytes. Those are never more than
  // a chunk (more would have been cut), so they fit in front of the block.
  // The anchor is made exact first: no line feed lies between it and pos,
  // so none is missed in the bytes that are not kept.
  void refill() {
    anchor_at(pos);
    const std::size_t left = end - pos;
    std::memmove(in_buf + front_room - left, in_buf + pos, left);
    anchor -= pos - (front_room - left);
    base += pos - (front_room - left);
    pos = front_room - left;
    fresh = pos;
    // An unbuffered fread reads until the block is full, the end of the
    // file or an error: a short count means one of the last two.
    const std::size_t got = std::fread(in_buf + front_room, 1, block_size, stream);
    end = front_room + got;
    drained = got < block_size;
    lf_from = 1;  // the line feed found before may have moved, or be new
    lf = 0;
  }
};

// Plain pieces up to this long are copied in whole words, with no call:
// every piece is read from in_buf or line_buf, both with text_slack
// (bench/tricks.md: short_pieces).
constexpr std::size_t short_piece = 128;

struct writer {
  std::FILE* stream;
  std::size_t len = 0;  // bytes waiting in out_block
  bool failed = false;  // once a write is refused, nothing more is written

  explicit writer(std::FILE* s) : stream(s) {}

  void write(const char* bytes, std::size_t n) {
    if (!failed && n != 0 && std::fwrite(bytes, 1, n, stream) != n) failed = true;
  }

  void put(const char* bytes, std::size_t n) {
    if (trick::short_pieces && n <= short_piece &&
        n < out_size - len) {  // most pieces between references
      copy_words(out_block + len, bytes, n);
      len += n;
      return;
    }
    while (n >= out_size - len) {
      const std::size_t room = out_size - len;
      if (len == 0) {
        write(bytes, out_size);  // a whole block as it stands, with no copy
      } else {
        std::memcpy(out_block + len, bytes, room);
        write(out_block, out_size);
      }
      bytes += room;
      n -= room;
      len = 0;
    }
    std::memcpy(out_block + len, bytes, n);
    len += n;
  }

  // Where a chunk's result is written in place, and takes n bytes of it.
  [[nodiscard]] char* tail() const { return out_block + len; }
  void commit(std::size_t n) {
    len += n;
    if (len < out_size) return;
    write(out_block, out_size);
    len -= out_size;
    std::memcpy(out_block, out_block + out_size, len);
  }

  void finish() {
    write(out_block, len);
    len = 0;
  }
};

// Where the next rewrite begins: at the next '&' that begins a reference,
// or that lies close enough to the end of its chunk for a held-back tail.
// Any other '&' (an "&amp;" alone, "&lt;", "&#140;") is a plain byte, as
// is everything before (bench/tricks.md: plain_amps). Returns end when
// there is no such '&' in the block, and an '&' whose next longest_ref
// bytes aren't read yet.
std::size_t next_rewrite(reader& r) {
  for (std::size_t from = r.pos;;) {
    const std::size_t amp = r.find('&', from);
    if (amp == r.end || (r.end - amp < longest_ref && !r.drained)) return amp;
    const auto near_edge = [&r, amp] { return amp - r.anchor + longest_ref > chunk_max; };
    if (!trick::chunk_anchor || near_edge()) r.anchor_at(amp);  // on a long line only
    if (!trick::plain_amps || near_edge() || may_begin_ref(in_buf + amp)) return amp;
    from = amp + 1;
  }
}

// Length of the rest of the chunk at r.pos, which follows `held` bytes,
// or 0 when more bytes must be read first (or none are left).
std::size_t cut_chunk(reader& r, std::size_t held) {
  const std::size_t lf = r.next_lf();
  // Only a chunk that may not reach its line feed needs its exact start.
  if (!trick::chunk_anchor || lf - r.anchor >= chunk_max) r.anchor_at(r.pos);
  const std::size_t room = chunk_max - held - (r.pos - r.anchor);
  const std::size_t avail = r.end - r.pos;
  const std::size_t span = avail < room ? avail : room;
  if (lf - r.pos < span) return lf - r.pos + 1;  // ends after its line feed
  if (span == room || r.drained) return span;
  return 0;
}

// Rewrites the rest of a chunk, held-back bytes in front, and writes all of
// it but a tail that could still become a reference, which it leaves at the
// start of line_buf. After a line feed no reference can go on.
void rewrite_and_put(writer& w, std::size_t& held, const char* chunk, std::size_t len) {
  const bool ends_line = chunk[len - 1] == '\n';
  // With nothing held back, the chunk is rewritten from where it was read.
  const char* text = chunk;
  if (held != 0) {
    std::memcpy(line_buf + held, chunk, len);
    text = line_buf;
  }
  const std::size_t n = rewrite_into(text, held + len, w.tail(), line_buf, out_buf);
  const std::size_t keep = ends_line ? 0 : partial_ref_tail(w.tail(), n);
  if (keep != 0) std::memcpy(line_buf, w.tail() + (n - keep), keep);
  w.commit(n - keep);
  held = keep;
}

}  // namespace

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  writer w(dst);
  std::size_t held = 0;  // bytes at the start of line_buf, kept from the last chunk
  while (!w.failed) {
    if (held == 0) {
      const std::size_t stop = next_rewrite(r);
      w.put(in_buf + r.pos, stop - r.pos);
      r.pos = stop;
    }
    const std::size_t len = cut_chunk(r, held);
    if (len == 0) {
      if (r.drained) break;
      r.refill();
      continue;
    }
    const char* const chunk = in_buf + r.pos;
    // A chunk holds at most chunk_max bytes, and a line feed only at its end.
    assert(held + len <= chunk_max && std::memchr(in_buf + r.pos, '\n', len - 1) == nullptr);
    r.pos += len;
    r.anchor = r.pos;  // the next chunk starts here
    if constexpr (chunk_trace) {
      const std::uint64_t end = r.base + r.pos;
      std::fprintf(stderr, "chunk %llu\n", static_cast<unsigned long long>(end));
    }
    rewrite_and_put(w, held, chunk, len);
  }
  // Every byte read is written before a read error is acted on.
  w.put(line_buf, held);
  w.finish();
  if (w.failed) return failure::write;
  return std::ferror(src) != 0 ? failure::read : failure::none;
}

}  // namespace unref
