// The copy loop. The rewriting works on chunks: at most 1023 bytes of the
// source, each ending after its line feed or at the 1023rd byte, each
// rewritten by one pass for each rule of the table, in its order. Most bytes
// never need a chunk of their own: everything before an '&' that begins a
// reference is written as it stands, so the loop keeps just enough
// bookkeeping (`anchor`, `clear`, `lf`) to know where the chunk of each
// such '&' starts; one scan from the '&' finds where the chunk ends and
// files its references. Where a chunk ends inside a line, the
// tail that could still become a reference is held back and rewritten in
// front of the next chunk, so that the result is always that of the
// table's replacements made over the whole file.
#include "copy.hpp"

#include <bit>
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
// multiple of out_size; only the last one may be shorter. On a disk the
// kernel copies such blocks in less time than blocks at other offsets
// (bench/tricks.md: aligned blocks).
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

// The first byte c in in_buf[from, to), or to.
std::size_t find(char c, std::size_t from, std::size_t to) {
  const void* hit = std::memchr(in_buf + from, c, to - from);
  return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(hit) - in_buf);
}

struct reader {
  std::FILE* stream;
  std::size_t pos = front_room;  // first byte neither written nor in a chunk
  std::size_t end = front_room;  // end of the bytes read so far
  // Chunks start at `anchor` and every chunk_max bytes after it, up to the
  // next line feed. No line feed lies in [anchor, clear): past there the
  // line may have ended unseen, as plain lines are never searched for
  // their ends. That is enough for every '&' of a line shorter than a
  // chunk, and cheaper than finding the exact chunk of each
  // (bench/tricks.md: chunk_anchor).
  std::size_t anchor = front_room;
  std::size_t clear = front_room;
  // Where lf_known, the first line feed at or after `clear`, or end when
  // the block holds none: found once on a long line, and kept until pos
  // passes it (bench/tricks.md: kept_lf).
  std::size_t lf = 0;
  bool lf_known = false;
  bool drained = false;  // the stream gave all it will give
  // The source offset of in_buf[0], modulo 2^64: of in_buf[i], base + i.
  std::uint64_t base = std::uint64_t{0} - front_room;

  explicit reader(std::FILE* s) : stream(s) {}

  // Moves the anchor to the start of the chunk that holds the byte at x
  // (x >= anchor), so that x - anchor is that byte's exact offset.
  void anchor_at(std::size_t x) {
    if (x > clear && (!trick::kept_lf || !lf_known || lf < x)) find_line_of(x);
    if (x > clear) clear = x;
    anchor = x - (x - anchor) % chunk_max;
  }

  // Moves the anchor past the last line feed in [clear, x), if any. A line
  // feed is usually a short line back, so it is looked for there first;
  // on a long line the first one ahead is found instead, once, and kept.
  // last_lf may read up to 15 bytes before clear, never before in_buf:
  // clear is never less than front_room - chunk_max bytes into it.
  void find_line_of(std::size_t x) {
    constexpr std::size_t reach = 256;
    const std::size_t lo = trick::kept_lf && x - clear > reach ? x - reach : clear;
    const char* const before = last_lf(in_buf + lo, in_buf + x);
    if (before != nullptr) {
      anchor = static_cast<std::size_t>(before + 1 - in_buf);
      lf_known = false;
      return;
    }
    while (lo != clear) {  // none in [lo, x): lines may end in [clear, lo)
      lf = find('\n', clear, end);
      lf_known = lf >= x;
      if (lf_known) return;
      anchor = clear = lf + 1;
    }
  }

  // Reads the next block behind the unread bytes. Those are never more than
  // a chunk (more would have been cut), so they fit in front of the block.
  // The anchor is made exact first, so that no line feed is missed in the
  // bytes that are not kept.
  void refill() {
    anchor_at(pos);
    const std::size_t left = end - pos;
    const std::size_t moved = pos - (front_room - left);
    std::memmove(in_buf + front_room - left, in_buf + pos, left);
    anchor -= moved;
    clear -= moved;
    base += moved;
    pos -= moved;
    lf_known = false;  // the block's end moves, and may hide one
    // An unbuffered fread reads until the block is full, the end of the
    // file or an error: a short count means one of the last two.
    const std::size_t got = std::fread(in_buf + front_room, 1, block_size, stream);
    end = front_room + got;
    drained = got < block_size;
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
// is everything before (bench/tricks.md: plain_amps). `at` is end when
// there is no such '&' in the block, or an '&' whose next longest_ref
// bytes aren't read yet; `rule` is the rule of the reference it begins,
// where that is known, else no_rule.
struct next_amp {
  std::size_t at;
  std::size_t rule;
};

next_amp next_rewrite(reader& r) {
  for (std::size_t from = r.pos;;) {
    const std::size_t amp = find('&', from, r.end);
    if (amp == r.end || (r.end - amp < longest_ref && !r.drained)) return {amp, no_rule};
    const auto near_edge = [&r, amp] { return amp - r.anchor + longest_ref > chunk_max; };
    if (!trick::chunk_anchor || near_edge()) r.anchor_at(amp);  // on a long line only
    if (!trick::plain_amps || near_edge()) return {amp, no_rule};
    const std::size_t rule = rule_of(in_buf + amp);
    if (rule != no_rule) return {amp, rule};
    from = amp + 1;
  }
}

// The chunk to rewrite next: its text, the text's length (held-back bytes
// in front included) and the source bytes it takes.
struct chunk {
  const char* text;
  std::size_t len;
  std::size_t taken;
};

// The chunk at r.pos, with nothing held back: scanned where it lies, from
// its '&' (of `rule`, where known) up to its line feed, or to its chunk's
// last byte. taken is 0 when more bytes must be read first (or none are
// left).
chunk scan_in_place(reader& r, std::size_t rule) {
  if (r.pos - r.anchor >= chunk_max) r.anchor_at(r.pos);
  const char* const text = in_buf + r.pos;
  if (r.lf_known && r.lf >= r.pos) {  // a long line: where the chunk ends is known
    r.anchor_at(r.pos);
    const std::size_t limit = r.anchor + chunk_max;
    std::size_t stop = r.lf < limit ? r.lf + 1 : limit;
    if (stop > r.end) {  // past the block: the chunk ends at the end of the file, if there
      if (!r.drained) return {text, 0, 0};
      stop = r.end;
    }
    scan_whole_chunk(text, stop - r.pos, rule);
    return {text, stop - r.pos, stop - r.pos};
  }
  for (std::size_t scanned = 0;;) {
    const std::size_t limit = r.anchor + chunk_max;
    const std::size_t to = (limit < r.end ? limit : r.end) - r.pos;
    const std::size_t len = scan_chunk(text, scanned, to, rule);
    if (len < to || (len != 0 && text[len - 1] == '\n')) return {text, len, len};
    if (r.pos + len != limit) return {text, len, r.drained ? len : 0};  // at the block's end
    // At the chunk's last byte as the anchor tells: the chunk goes on if
    // the line ended where the anchor hasn't looked.
    r.anchor_at(r.pos);
    if (r.anchor + chunk_max == limit) return {text, len, len};
    scanned = len;
  }
}

// The chunk at r.pos behind `held` bytes kept at the start of line_buf: it
// starts at r.pos, which the anchor is, and fits the room the held bytes
// leave. taken is 0 when more bytes must be read first.
chunk scan_behind(reader& r, std::size_t held) {
  const std::size_t room = chunk_max - held;
  const std::size_t avail = r.end - r.pos;
  const std::size_t span = avail < room ? avail : room;
  const std::size_t lf = find('\n', r.pos, r.pos + span);
  std::size_t len = lf - r.pos + 1;
  if (lf == r.pos + span) {
    if (span != room && !r.drained) return {line_buf, 0, 0};
    len = span;
  }
  std::memcpy(line_buf + held, in_buf + r.pos, len);
  scan_whole_chunk(line_buf, held + len, no_rule);
  return {line_buf, held + len, len};
}

// Rewrites a scanned chunk and writes all of it but a tail that could
// still become a reference, which it leaves at the start of line_buf.
// After a line feed no reference can go on. Returns the tail's length.
std::size_t rewrite_and_put(writer& w, const chunk& c) {
  const bool ends_line = c.text[c.len - 1] == '\n';
  const std::size_t n = rewrite_scanned(c.text, c.len, w.tail(), line_buf, out_buf);
  const std::size_t keep = ends_line ? 0 : partial_ref_tail(w.tail(), n);
  if (keep != 0) std::memcpy(line_buf, w.tail() + (n - keep), keep);
  w.commit(n - keep);
  return keep;
}

}  // namespace

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  writer w(dst);
  std::size_t held = 0;  // bytes at the start of line_buf, kept from the last chunk
  while (!w.failed) {
    std::size_t rule = no_rule;
    if (held == 0) {
      const next_amp stop = next_rewrite(r);
      w.put(in_buf + r.pos, stop.at - r.pos);
      r.pos = stop.at;
      rule = stop.rule;
    }
    const chunk c = held == 0 ? scan_in_place(r, rule) : scan_behind(r, held);
    if (c.taken == 0) {
      if (r.drained) break;
      r.refill();
      continue;
    }
    // A chunk holds at most chunk_max bytes, and a line feed only at its end.
    assert(c.len <= chunk_max && std::memchr(c.text, '\n', c.len - 1) == nullptr);
    r.pos += c.taken;
    r.anchor = r.clear = r.pos;  // the next chunk starts here
    if (r.lf_known && r.lf < r.pos) r.lf_known = false;
    if constexpr (chunk_trace) {
      const std::uint64_t end = r.base + r.pos;
      std::fprintf(stderr, "chunk %llu\n", static_cast<unsigned long long>(end));
    }
    held = rewrite_and_put(w, c);
  }
  // Every byte read is written before a read error is acted on.
  w.put(line_buf, held);
  w.finish();
  if (w.failed) return failure::write;
  return std::ferror(src) != 0 ? failure::read : failure::none;
}

}  // namespace unref
