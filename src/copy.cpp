#include "copy.hpp"

#include <cstring>

#include "unref.hpp"

namespace unref {
namespace {

// A chunk ends after a line feed, after chunk_max bytes, or at end of file.
constexpr std::size_t chunk_max = buf_size - 1;

// Chunks are cut from in_buf, which is filled by large reads; it is many
// chunks long, so a refill always leaves room for a whole chunk. Output
// gathers in out_block and leaves in large writes.
#ifndef UNREF_READ_BLOCK
#define UNREF_READ_BLOCK (64 * 1024)
#endif
constexpr std::size_t in_size = UNREF_READ_BLOCK;  // smaller in the fuzzer, to reach refills
constexpr std::size_t out_size = 64 * 1024;
static_assert(in_size >= 2 * buf_size);

char in_buf[in_size];
char out_block[out_size];
char line_buf[buf_size];
char out_buf[buf_size];

struct reader {
  std::FILE* stream;
  std::size_t pos = 0;  // start of the next chunk in in_buf
  std::size_t end = 0;  // end of the bytes read so far
  std::size_t amp = 0;  // first '&' at or after pos, or end if none
  bool drained = false;  // the stream gave all it will give

  explicit reader(std::FILE* s) : stream(s) {}

  void find_amp() {
    const void* hit = std::memchr(in_buf + pos, '&', end - pos);
    amp = hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(hit) - in_buf);
  }

  // Moves the unread bytes to the front and reads as many more as fit.
  void refill() {
    const std::size_t left = end - pos;
    std::memmove(in_buf, in_buf + pos, left);
    pos = 0;
    end = left;
    const std::size_t want = in_size - end;
    const std::size_t got = std::fread(in_buf + end, 1, want, stream);
    end += got;
    if (got < want) drained = true;
    find_amp();
  }
};

struct writer {
  std::FILE* stream;
  std::size_t len = 0;
  bool failed = false;

  explicit writer(std::FILE* s) : stream(s) {}

  void direct(const char* bytes, std::size_t n) {
    if (!failed && n != 0 && std::fwrite(bytes, 1, n, stream) != n) failed = true;
  }
  void flush() {
    direct(out_block, len);
    len = 0;
  }
  void put(const char* bytes, std::size_t n) {
    if (n > out_size - len) {
      flush();
      if (n >= out_size / 2) return direct(bytes, n);
    }
    std::memcpy(out_block + len, bytes, n);
    len += n;
  }
};

// Length of the next chunk at r.pos, at most `limit` bytes, or 0 when more
// bytes must be read first (or none are left).
std::size_t cut_chunk(const reader& r, std::size_t limit) {
  const std::size_t avail = r.end - r.pos;
  const std::size_t span = avail < limit ? avail : limit;
  const void* lf = std::memchr(in_buf + r.pos, '\n', span);
  if (lf != nullptr)
    return static_cast<std::size_t>(static_cast<const char*>(lf) - (in_buf + r.pos)) + 1;
  if (span == limit || r.drained) return span;
  return 0;
}

// Writes, unchanged, the whole chunks before the one that holds the next
// '&': up to the last line feed before it. Lines without '&' need no
// rewriting, and copying them in one piece spares cutting each one.
// r.amp must be the first '&' at or after r.pos.
void pass_plain_lines(reader& r, writer& w) {
  const char* const from = in_buf + r.pos;
  const char* const to = in_buf + r.amp;
  if (std::memchr(from, '\n', static_cast<std::size_t>(to - from)) == nullptr) return;
  const char* stop = to;
  while (stop[-1] != '\n') --stop;  // ends after a line feed, which is there
  w.put(from, static_cast<std::size_t>(stop - from));
  r.pos = static_cast<std::size_t>(stop - in_buf);
}

// Rewrites one chunk, held-back bytes in front, and writes all of it but a
// tail that could still become a reference, which it leaves at the start
// of line_buf. After a line feed no reference can go on.
void rewrite_and_put(writer& w, std::size_t& held, const char* chunk, std::size_t len) {
  std::memcpy(line_buf + held, chunk, len);
  const std::size_t n = rewrite_chunk(line_buf, held + len, out_buf);
  const std::size_t keep = chunk[len - 1] == '\n' ? 0 : partial_ref_tail(line_buf, n);
  w.put(line_buf, n - keep);
  std::memmove(line_buf, line_buf + (n - keep), keep);
  held = keep;
}

}  // namespace

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  writer w(dst);
  std::size_t held = 0;  // bytes at the start of line_buf, kept from the last chunk
  while (!w.failed) {
    if (r.amp < r.pos) r.find_amp();  // the first '&' from here on
    if (held == 0) pass_plain_lines(r, w);
    const std::size_t len = cut_chunk(r, chunk_max - held);
    if (len == 0) {
      if (r.drained) break;
      r.refill();
      continue;
    }
    const std::size_t at = r.pos;
    r.pos += len;
    if (held == 0 && r.amp >= r.pos)
      w.put(in_buf + at, len);
    else
      rewrite_and_put(w, held, in_buf + at, len);
  }
  // Every byte read is written before a read error is acted on.
  w.put(line_buf, held);
  w.flush();
  if (w.failed) return failure::write;
  return std::ferror(src) ? failure::read : failure::none;
}

}  // namespace unref
