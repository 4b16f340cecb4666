#include "copy.hpp"

#include <cstring>

#include "unref.hpp"

namespace unref {
namespace {

// A chunk ends after a line feed, after chunk_max bytes, or at end of file.
constexpr std::size_t chunk_max = buf_size - 1;

// Chunks are cut from this buffer, which is filled by large reads. It is
// many chunks long, so a refill always leaves room for a whole chunk.
#ifndef UNREF_READ_BLOCK
#define UNREF_READ_BLOCK (64 * 1024)
#endif
constexpr std::size_t in_size = UNREF_READ_BLOCK;  // smaller in the fuzzer, to reach refills
static_assert(in_size >= 2 * buf_size);

char in_buf[in_size];
char line_buf[buf_size];
char out_buf[buf_size];

struct reader {
  std::FILE* stream;
  std::size_t pos = 0;  // start of the next chunk in in_buf
  std::size_t end = 0;  // end of the bytes read so far
  std::size_t amp = 0;  // first '&' at or after pos, or end if none
  bool drained = false;  // the stream gave all it will give

  explicit reader(std::FILE* s) : stream(s) {}

  std::size_t find_amp(std::size_t from) const {
    const void* hit = std::memchr(in_buf + from, '&', end - from);
    return hit == nullptr ? end
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - in_buf);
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
    amp = find_amp(0);
  }
};

// Bytes of a plain run, a stretch of chunks without any '&', which is
// written as it stands in in_buf.
struct plain_run {
  std::size_t start = 0;
  std::size_t len = 0;
};

bool put(std::FILE* dst, const char* bytes, std::size_t len) {
  return len == 0 || std::fwrite(bytes, 1, len, dst) == len;
}

bool flush_run(std::FILE* dst, plain_run& run) {
  const bool ok = put(dst, in_buf + run.start, run.len);
  run.len = 0;
  return ok;
}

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

// Rewrites one chunk, held-back bytes in front, and writes all of it but a
// tail that could still become a reference; returns that tail's length,
// left at the start of line_buf. `ends_line` says the chunk ends in a line
// feed, after which no reference can go on.
bool rewrite_and_put(std::FILE* dst, std::size_t& held, const char* chunk,
                     std::size_t len, bool ends_line) {
  std::memcpy(line_buf + held, chunk, len);
  const std::size_t n = rewrite_chunk(line_buf, held + len, out_buf);
  const std::size_t keep = ends_line ? 0 : partial_ref_tail(line_buf, n);
  if (!put(dst, line_buf, n - keep)) return false;
  std::memmove(line_buf, line_buf + (n - keep), keep);
  held = keep;
  return true;
}

}  // namespace

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  plain_run run;
  std::size_t held = 0;  // bytes at the start of line_buf, kept from the last chunk
  for (;;) {
    const std::size_t len = cut_chunk(r, chunk_max - held);
    if (len == 0) {
      if (r.drained) break;
      if (!flush_run(dst, run)) return failure::write;
      r.refill();
      continue;
    }
    const std::size_t at = r.pos;
    r.pos += len;
    if (r.amp < at) r.amp = r.find_amp(at);
    if (held == 0 && r.amp >= r.pos) {
      if (run.len == 0) run.start = at;
      run.len += len;
      continue;
    }
    if (!flush_run(dst, run)) return failure::write;
    if (!rewrite_and_put(dst, held, in_buf + at, len, in_buf[r.pos - 1] == '\n'))
      return failure::write;
  }
  // Every byte read is written before a read error is acted on.
  if (!flush_run(dst, run) || !put(dst, line_buf, held)) return failure::write;
  return std::ferror(src) ? failure::read : failure::none;
}

}  // namespace unref
