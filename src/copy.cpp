#include "copy.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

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
#define UNREF_READ_BLOCK (64 * 1024)
#endif
constexpr std::size_t block_size = UNREF_READ_BLOCK;  // smaller in the fuzzer, to reach refills
constexpr std::size_t front_room = 4096;              // a page, so the block starts on one
constexpr std::size_t out_size = 64 * 1024;
static_assert(front_room >= chunk_max + 8 && block_size >= 2 * buf_size);

alignas(4096) char in_buf[front_room + block_size];
alignas(4096) char out_block[out_size];
char line_buf[buf_size];
char out_buf[buf_size];

struct reader {
  std::FILE* stream;
  std::size_t pos = front_room;  // first byte not consumed yet, in in_buf
  std::size_t end = front_room;  // end of the bytes read so far
  std::size_t amp = front_room;  // first '&' at or after pos, or end if none
  std::size_t lf = front_room;   // first line feed at or after pos, or end if none
  bool drained = false;          // the stream gave all it will give

  explicit reader(std::FILE* s) : stream(s) {}

  std::size_t find(char c) const {
    const void* hit = std::memchr(in_buf + pos, c, end - pos);
    return hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(hit) - in_buf);
  }
  // Both marks are found once and used until pos passes them: one scan of
  // a long line, not one for each of its chunks.
  void update_marks() {
    if (amp < pos) amp = find('&');
    if (lf < pos) lf = find('\n');
  }

  // Reads the next block behind the unread bytes. Those are never more than
  // a chunk (more would have been cut), so they fit in front of the block.
  void refill() {
    const std::size_t left = end - pos;
    std::memmove(in_buf + front_room - left, in_buf + pos, left);
    pos = front_room - left;
    // An unbuffered fread reads until the block is full, the end of the
    // file or an error: a short count means one of the last two.
    const std::size_t got = std::fread(in_buf + front_room, 1, block_size, stream);
    end = front_room + got;
    drained = got < block_size;
    amp = find('&');
    lf = find('\n');
  }
};

struct writer {
  std::FILE* stream;
  std::size_t len = 0;  // bytes waiting in out_block
  bool failed = false;  // once a write is refused, nothing more is written

  explicit writer(std::FILE* s) : stream(s) {}

  void write(const char* bytes, std::size_t n) {
    if (!failed && n != 0 && std::fwrite(bytes, 1, n, stream) != n) failed = true;
  }

  void put(const char* bytes, std::size_t n) {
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

  // Where the next bytes of the block go, and how many fit.
  char* tail() { return out_block + len; }
  std::size_t room() const { return out_size - len; }
  // Takes n bytes already placed at tail(), n <= room().
  void commit(std::size_t n) {
    len += n;
    if (len == out_size) {
      write(out_block, out_size);
      len = 0;
    }
  }

  void finish() {
    write(out_block, len);
    len = 0;
  }
};

// Length of the rest of the chunk at r.pos, which may hold `room` bytes
// more, or 0 when more bytes must be read first (or none are left).
std::size_t cut_chunk(const reader& r, std::size_t room) {
  const std::size_t avail = r.end - r.pos;
  const std::size_t span = avail < room ? avail : room;
  if (r.lf - r.pos < span) return r.lf - r.pos + 1;  // ends after its line feed
  if (span == room || r.drained) return span;
  return 0;
}

// The byte after the last line feed before `at`, which must exist. Eight
// bytes at a time, as the line feed is usually a line's length back: the
// line that holds a reference is found in a few steps, not one per byte.
const char* after_last_lf(const char* at) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
    for (;; at -= 8) {
      std::uint64_t word;
      // at - 8 may lie before the line feed, never before in_buf: no chunk
      // starts less than front_room - chunk_max bytes into it.
      std::memcpy(&word, at - 8, 8);
      const std::uint64_t x = word ^ ('\n' * ones);
      // The high bit of each byte that is a line feed, exactly (no carries).
      const std::uint64_t lf = ~(((x & low7) + low7) | x | low7);
      if (lf != 0) return at - 8 + (63 - std::countl_zero(lf)) / 8 + 1;
    }
  } else {
    while (at[-1] != '\n') --at;
    return at;
  }
}

// Writes, unchanged, every byte before the next '&': the whole chunks
// before the one that holds it, and that chunk's start. No reference can
// begin there, so those bytes come out as they went in whatever the rest
// of their chunk holds. `done` is how many bytes of the current chunk have
// been written so; the chunks themselves are cut as ever: after a line
// feed, and every chunk_max bytes of a line.
void pass_plain(reader& r, writer& w, std::size_t& done) {
  const std::size_t n = r.amp - r.pos;
  if (n == 0) return;
  const char* const from = in_buf + r.pos;
  w.put(from, n);
  if (r.lf < r.amp) {
    const char* const line = after_last_lf(in_buf + r.amp);
    done = static_cast<std::size_t>(in_buf + r.amp - line) % chunk_max;
  } else {
    done = (done + n) % chunk_max;
  }
  r.pos = r.amp;
  r.update_marks();  // the line feed found before may lie behind pos now
}

// Rewrites the rest of a chunk, held-back bytes in front, and writes all of
// it but a tail that could still become a reference, which it leaves at the
// start of line_buf. After a line feed no reference can go on.
void rewrite_and_put(writer& w, std::size_t& held, char* chunk, std::size_t len) {
  // With nothing held back, the chunk is rewritten where it was read: its
  // bytes are not needed again, and a rewrite only shrinks them.
  char* text = chunk;
  if (held != 0) {
    std::memcpy(line_buf + held, chunk, len);
    text = line_buf;
  }
  // The passes trade buffers; when the output block is one of them, a
  // result that ends up there needn't be copied into it.
  char* const spare = w.room() >= held + len ? w.tail() : out_buf;
  const std::string_view result = rewrite_text(text, held + len, spare);
  const std::size_t n = result.size();
  const std::size_t keep = chunk[len - 1] == '\n' ? 0 : partial_ref_tail(result.data(), n);
  if (result.data() == w.tail())
    w.commit(n - keep);  // a full block is written, but stays as it is
  else
    w.put(result.data(), n - keep);
  std::memmove(line_buf, result.data() + (n - keep), keep);  // after: it may overlap the text
  held = keep;
}

}  // namespace

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  writer w(dst);
  std::size_t held = 0;  // bytes at the start of line_buf, kept from the last chunk
  std::size_t done = 0;  // bytes of the current chunk written already, none an '&'
  while (!w.failed) {
    r.update_marks();
    if (held == 0) pass_plain(r, w, done);
    const std::size_t len = cut_chunk(r, chunk_max - held - done);
    if (len == 0) {
      if (r.drained) break;
      r.refill();
      continue;
    }
    char* const chunk = in_buf + r.pos;
    r.pos += len;
    rewrite_and_put(w, held, chunk, len);
    done = 0;
  }
  // Every byte read is written before a read error is acted on.
  w.put(line_buf, held);
  w.finish();
  if (w.failed) return failure::write;
  return std::ferror(src) ? failure::read : failure::none;
}

}  // namespace unref
