// The copy loop: reads the source in blocks and sweeps through them,
// writing every byte, each as it stands or, where it is part of a
// reference restored, as the byte its rule leaves. References are
// restored chunk by chunk: at the first reference past the chunks cut so
// far, the chunk that holds it is cut (`cut_holding`), by the sweep as it
// goes or, where the sweep stopped there, by the loop, which rewrites it
// (`rewrite`) and sweeps on.
//
// A chunk is what a driver that reads its source a line at a time, with
// a 1024-byte buffer, gets from one read: at most 1023 bytes, ending after
// a line feed, after the 1023rd byte or at the end of the file. Where one
// ends inside a line, the end of its text that could still become a
// reference (at most 9 bytes, from the last '&' among them, as a
// pattern's only '&' is its first byte) is held back: it is the start of
// the next chunk's text too, whose room for bytes of its own is that much
// smaller. So a reference cut by a chunk's edge is restored too, and the
// result is that of the table's replacements made over the whole file
// (tests/chunk_model.hpp writes the chunks out as a model).
#include "copy.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bytes.hpp"
#include "unref.hpp"

namespace unref {
namespace {

// The source is read in whole blocks, each at a file offset that is a
// multiple of the block, into the block part of in_buf. The bytes a refill
// keeps (those not yet written, and the text of the chunk that holds the
// first of them) move into the room in front of the block before the next
// read, so the file offsets stay aligned. Output gathers in out_block, but
// for a whole block that goes out as it was read (blocks_as_read), and
// leaves in whole blocks too, each at a multiple of out_size; only the last
// one may be shorter. No switch turns this off: bench/tricks.md's row
// "aligned blocks" is dd's figure, bs=65536 against 65000, which changes
// the size of each read as well as where it falls.
#ifndef UNREF_READ_BLOCK
#define UNREF_READ_BLOCK (std::size_t{64} * 1024)
#endif
constexpr std::size_t block_size = UNREF_READ_BLOCK;  // smaller in the fuzzer, to reach refills
constexpr std::size_t front_room = 4096;              // a page, so the block starts on one
constexpr std::size_t out_size = std::size_t{64} * 1024;

// What a refill keeps is shorter than this: the text of the chunk that
// holds the first byte not yet written, and the last longest_ref - 1
// bytes read, which are not settled yet (see read_on).
constexpr std::size_t keep_max = chunk_max + longest_ref - 1;
static_assert(front_room >= keep_max + 64 && block_size > keep_max);

// A build with UNREF_CHUNK_TRACE writes "chunk END" to standard error for
// each chunk it rewrites, END being the source offset just past the
// chunk's last byte, so that tests can see where chunks are cut. Never on
// in a release.
#ifdef UNREF_CHUNK_TRACE
constexpr bool chunk_trace = true;
#else
constexpr bool chunk_trace = false;
#endif

// Every text lies in in_buf, with the slack that the sweep may read past
// it. Output gathers in out_block, which has room past a whole block for
// what the sweep may write past its output. (A reference restored across
// the block's edge is one byte, inside it.)
alignas(4096) char in_buf[front_room + block_size + text_slack];
alignas(4096) char out_block[out_size + text_slack];

struct reader {
  std::FILE* stream;
  std::size_t pos = front_room;  // the first byte not yet written
  std::size_t end = front_room;  // the end of the bytes read
  bool drained = false;          // the stream gave all it will give
  // The source offset of in_buf[0], modulo 2^64: of in_buf[i], base + i.
  std::uint64_t base = std::uint64_t{0} - front_room;

  explicit reader(std::FILE* s) : stream(s) {}

  // Where the settled bytes end (unref.hpp): an '&' in the last
  // longest_ref - 1 bytes read may begin a reference that the next read
  // completes, unless the stream is drained.
  [[nodiscard]] std::size_t settled() const {
    if (drained) return end;
    return end - pos >= longest_ref ? end - (longest_ref - 1) : pos;
  }

  // Whether settled bytes remain to be swept, with no read.
  [[nodiscard]] bool settled_left() const { return pos < settled(); }

  // Reads the next block behind the bytes from `keep` on, which move in
  // front of it; returns how far they moved back.
  std::size_t refill(std::size_t keep) {
    const std::size_t left = end - keep;
    const std::size_t moved = keep - (front_room - left);
    std::memmove(in_buf + front_room - left, in_buf + keep, left);
    base += moved;
    pos -= moved;
    // An unbuffered fread reads until the block is full, the end of the
    // file or an error: a short count means one of the last two.
    const std::size_t got = std::fread(in_buf + front_room, 1, block_size, stream);
    end = front_room + got;
    in_buf[end] = '\0';  // the searches' end: see unref.hpp
    drained = got < block_size;
    return moved;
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

  // Where the next bytes go, and how many fit before the block is whole.
  [[nodiscard]] char* space() const { return out_block + len; }
  [[nodiscard]] std::size_t room() const { return out_size - len; }

  // Takes the n bytes written at space(), which fit in room(), and writes
  // the block once whole.
  void commit(std::size_t n) {
    assert(n <= room());
    len += n;
    if (len < out_size) return;
    write(out_block, out_size);
    len = 0;
  }

  void put(const char* bytes, std::size_t n) {
    for (std::size_t k = 0; n != 0; bytes += k, n -= k) {
      k = n < room() ? n : room();
      std::memcpy(space(), bytes, k);
      commit(k);
    }
  }

  void finish() {
    write(out_block, len);
    len = 0;
  }
};

// A chunk, by where its bytes lie in in_buf: its text is [text, end), of
// which the first bytes are those the chunk before it held back, and its
// last `held` bytes are what it holds back in turn for the next.
struct chunk {
  std::size_t text;
  std::size_t end;
  std::size_t held;
};

// Where the chunks fall. Chunks follow one another from the start of the
// file; `next` is where the own bytes of the first chunk not yet cut
// begin, with the `held` bytes before it in front of them, and its room
// is what those leave of chunk_max. Only the chunks that hold a reference
// are ever needed, so the others are cut only as far as finding those
// takes: after the last line feed before a reference a chunk starts, and
// on a long line they are cut one after the other.
struct cuts {
  std::size_t next = front_room;
  std::size_t held = 0;
  // No line feed lies in [next, clear). On a long line the first one
  // ahead is found by one search and kept here, so that the line is
  // searched for its end once a block read, not twice a chunk
  // (bench/tricks.md: kept_lf).
  std::size_t clear = front_room;

  [[nodiscard]] std::size_t room() const { return chunk_max - held; }

  // Cuts the next chunk: it ends after its first line feed, which lies at
  // or after `from`, or where its room does, or at the end of what is
  // read. Where its room ends, inside a line, it holds back the end of its
  // text that could still become a reference. That end is taken from the
  // bytes as read: a reference has one '&', at its start, and the bytes
  // it is restored to are none of a pattern's, so the end of the text as
  // rewritten is the same bytes.
  chunk cut_next(std::size_t from, const reader& r) {
    const std::size_t limit = next + room() < r.end ? next + room() : r.end;
    if (from < clear) from = clear;
    const void* const lf = from < limit ? line_feed_from(from, limit) : nullptr;
    chunk c{next - held, lf != nullptr ? index_of(lf) + 1 : limit, 0};
    const bool in_line = lf == nullptr && !(r.drained && c.end == r.end);
    if (in_line) c.held = partial_ref_tail(in_buf + c.text, c.end - c.text);
    next = c.end;
    held = c.held;
    if (clear < next) clear = next;
    return c;
  }

  // The first line feed in [from, limit), or nullptr. It is often at
  // `from`: where `clear` is the one a search ahead found, it is not looked
  // for again (bench/tricks.md: kept_lf).
  [[nodiscard]] const void* line_feed_from(std::size_t from, std::size_t limit) const {
    if (trick::kept_lf && from == clear && in_buf[from] == '\n') return in_buf + from;
    return std::memchr(in_buf + from, '\n', limit - from);
  }

  // Cuts the chunks that end before the byte at `last`, so that the next
  // chunk is the one that holds it.
  void cut_to(std::size_t last, const reader& r) {
    if (last < next) return;  // in a chunk cut already, or held in front of the next
    if (last > clear) start_after_line_feed(last, r.end);
    while (next + room() <= last) cut_next(next, r);  // a long line: no line feed in the way
  }

  // Moves `next` past the last line feed in [clear, last), if any, and
  // else moves `clear` to `last` or past it. A line feed is usually a
  // short line back, so it is looked for there first; where `last` is
  // near `clear`, or none is there, the first one ahead of `clear` is found
  // instead, and kept as `clear` when it lies past `last`: on a long line
  // once, and on a short one where its chunk ends. last_lf may read up to
  // 63 bytes before what it searches, which in_buf always has.
  void start_after_line_feed(std::size_t last, std::size_t end) {
    if constexpr (!trick::kept_lf) {
      const char* const lf = last_lf(in_buf + clear, in_buf + last);
      if (lf != nullptr) start_after(lf);
      clear = last;
      return;
    }
    constexpr std::size_t probe = 128;
    std::size_t hi = last;
    if (last - clear > probe) {
      const char* const lf = last_lf(in_buf + last - probe, in_buf + last);
      if (lf != nullptr) {
        start_after(lf);
        return;
      }
      hi = last - probe;
    }
    const void* const ahead = std::memchr(in_buf + clear, '\n', end - clear);
    const std::size_t first = ahead == nullptr ? end : index_of(ahead);
    if (first >= hi) {
      clear = first;
      return;
    }
    start_after(last_lf(in_buf + first, in_buf + hi));
  }

  void start_after(const char* lf) {
    next = clear = index_of(lf) + 1;
    held = 0;
  }

  // The chunk that holds the reference `ref`, cut; none while it may end
  // past what is read.
  std::optional<chunk> holding(const ref_found& ref, const reader& r) {
    cut_to(ref.at + ref.len - 1, r);
    if (next + room() > r.end && !r.drained) return std::nullopt;
    return cut_next(ref.at + ref.len, r);
  }

  // The end of the chunks cut so far.
  [[nodiscard]] std::size_t cut_end() const { return next; }

  void move_back(std::size_t moved) {
    next -= moved;
    clear -= moved;
  }

  static std::size_t index_of(const void* at) {
    return static_cast<std::size_t>(static_cast<const char*>(at) - in_buf);
  }
};

// Sweeps on from r.pos, writing each byte as it stands but for the
// references that end by `chunk_end`, which it restores, and those of the
// chunks that `more` cuts as it goes, if given; stops at the next
// reference past those, which it returns (stop::ref), or at an '&' not
// yet settled, or where the output block is whole or the bytes read end.
// A whole output block that holds no reference is written as it was
// read, when nothing waits before it (bench/tricks.md: blocks_as_read).
ref_found sweep_on(reader& r, writer& w, std::size_t chunk_end, chunk_cutter* more) {
  const std::size_t settled = r.settled();
  if (trick::blocks_as_read && w.len == 0 && r.end - r.pos >= out_size && chunk_end <= r.pos) {
    const ref_found ref = find_ref(in_buf, r.pos, r.pos + out_size, settled);
    if (ref.at == r.pos + out_size) {
      w.write(in_buf + r.pos, out_size);
    } else {
      std::memcpy(w.space(), in_buf + r.pos, ref.at - r.pos);
      w.commit(ref.at - r.pos);
    }
    r.pos = ref.at;
    return ref;
  }
  const std::size_t to = r.end - r.pos > w.room() ? r.pos + w.room() : r.end;
  const swept s = sweep(in_buf, r.pos, to, settled, chunk_end, w.space(), more);
  w.commit(s.written);
  r.pos = s.stop.at;
  return s.stop;
}

// Rewrites chunk c, whose first reference is `first`; its bytes before
// `first` are written already, and are what the rewriting leaves of them,
// as no reference lies there. The fused form writes the byte `first`
// becomes, and the sweep on from there restores the others of the chunk
// (now the chunk cut last) and writes the rest of it. The literal form
// runs the passes over the chunk's whole text in line_buf, and writes
// what of it isn't written yet, but for what it holds back
// (bench/tricks.md: fused_sweep).
void rewrite(const chunk& c, const ref_found& first, reader& r, writer& w) {
  if constexpr (trick::fused_sweep) {
    *w.space() = first.code;
    w.commit(1);
    r.pos = first.at + first.len;
  } else {
    static char line_buf[buf_size];  // the literal form's two chunk buffers
    static char out_buf[buf_size];
    const std::size_t written = r.pos - c.text;
    std::memcpy(line_buf, in_buf + c.text, c.end - c.text);
    const std::size_t n = rewrite_chunk(line_buf, c.end - c.text, out_buf);
    w.put(out_buf + written, n - c.held - written);
    r.pos = c.end - c.held;
  }
}

void trace(const chunk& c, const reader& r) {
  if constexpr (chunk_trace) {
    const std::uint64_t end = r.base + c.end;
    std::fprintf(stderr, "chunk %llu\n", static_cast<unsigned long long>(end));
  }
}

// The chunk that holds the reference `ref`, cut and traced; none while it
// may end past what is read.
std::optional<chunk> cut_holding(const ref_found& ref, const reader& r, cuts& chunks) {
  const std::optional<chunk> c = chunks.holding(ref, r);
  if (!c) return c;
  // A chunk holds at most chunk_max bytes, and a line feed only at its end.
  assert(c->end - c->text <= chunk_max &&
         std::memchr(in_buf + c->text, '\n', c->end - c->text - 1) == nullptr);
  trace(*c, r);
  return c;
}

// Reads on, keeping the bytes from r.pos on and the text of the chunk
// that holds the byte there.
void read_on(reader& r, cuts& chunks) {
  chunks.cut_to(r.pos, r);
  const std::size_t text = chunks.next - chunks.held;
  chunks.move_back(r.refill(text < r.pos ? text : r.pos));
}

// How far the sweep restores references: to the end of the chunk cut
// last, in the fused form; the literal form restores them in `rewrite`
// alone, and the sweep none (a chunk_end at or before the sweep's start).
std::size_t sweep_restores_to(const cuts& chunks) {
  return trick::fused_sweep ? chunks.cut_end() : 0;
}

}  // namespace

// What the sweep reaches of the loop, to cut the chunks it goes on into.
struct chunk_cutter {
  const reader& r;
  cuts& chunks;
};

std::size_t cut_for_sweep(chunk_cutter& cutter, std::size_t at, std::size_t len) {
  const std::optional<chunk> c = cut_holding({at, len, '\0', stop::ref}, cutter.r, cutter.chunks);
  return c ? c->end : 0;
}

failure copy_chunks(std::FILE* src, std::FILE* dst) {
  reader r(src);
  writer w(dst);
  cuts chunks;
  // With chunks_in_sweep, the sweep cuts the chunks it meets references
  // in and goes on through them; the plain form stops at each, and this
  // loop cuts it (bench/tricks.md: chunks_in_sweep).
  chunk_cutter cutter{r, chunks};
  chunk_cutter* const sweep_cuts = trick::fused_sweep && trick::chunks_in_sweep ? &cutter : nullptr;
  while (!w.failed) {
    // Every byte before the next reference past the chunks cut is written,
    // as it stands or, in the chunk cut last, restored.
    const ref_found first = sweep_on(r, w, sweep_restores_to(chunks), sweep_cuts);
    if (first.stop != stop::ref) {
      if (r.settled_left()) continue;  // it stopped where the output block was whole
      if (r.drained) break;
      read_on(r, chunks);
      continue;
    }
    const std::optional<chunk> c = cut_holding(first, r, chunks);
    if (!c) {  // it may end past what is read
      read_on(r, chunks);
      continue;
    }
    rewrite(*c, first, r, w);
  }
  w.finish();
  if (w.failed) return failure::write;
  return std::ferror(src) != 0 ? failure::read : failure::none;
}

}  // namespace unref
