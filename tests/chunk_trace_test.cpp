// Where the program cuts the chunks it rewrites, as its chunk trace shows
// them (a build that writes "chunk END" to standard error for each),
// against the chunks of the described driver: every chunk the program
// rewrites ends where a described chunk ends, and every described chunk
// that holds a whole reference is rewritten. The output can't show this,
// as a held-back tail makes it the same wherever chunks are cut.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chunk_model.hpp"
#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

constexpr std::size_t chunk = 1023;

// The ENDs the traced program writes as it copies `in`, in order.
std::vector<std::size_t> traced_ends(const std::string& in) {
  scratch s;
  s.write("in.txt", in);
  const auto r = in_shell(s, R"(exec "$0" "$@" 2>trace.txt)", {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(s.read("out.txt") == restore_whole(in)) << "the output differs from the model's";
  std::vector<std::size_t> ends;
  std::istringstream trace(s.read("trace.txt"));
  for (std::string word; trace >> word;) {
    EXPECT_EQ(word, "chunk");
    std::size_t end = 0;
    trace >> end;
    ends.push_back(end);
  }
  return ends;
}

void expect_described_chunks(const std::string& in, const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<std::size_t> ends = traced_ends(in);
  std::set<std::size_t> described;
  std::set<std::size_t> with_ref;
  for (const model_chunk& c : described_chunks(in)) {
    described.insert(c.end);
    if (c.whole_ref) with_ref.insert(c.end);
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_TRUE(described.contains(ends[i]))
        << "a chunk ends at " << ends[i] << ", where no described chunk ends";
    if (i > 0) EXPECT_LT(ends[i - 1], ends[i]) << "chunk " << i;
  }
  const std::set<std::size_t> traced(ends.begin(), ends.end());
  for (const std::size_t end : with_ref)
    EXPECT_TRUE(traced.contains(end))
        << "the chunk that ends at " << end << " holds a reference, and none was rewritten there";
}

std::string text_of(std::size_t n) {
  std::string t;
  for (std::size_t i = 0; t.size() < n; ++i) t += static_cast<char>('a' + i % 26);
  return t;
}

// Lines of exactly 1022, 1023 and 1024 bytes, their line feed included,
// with references at their start, their end, and across the 1023rd byte.
TEST(ChunkTrace, LinesAroundAChunkLong) {
  for (const std::size_t line : {chunk - 1, chunk, chunk + 1}) {
    for (const std::string ref : {"&#139;", "&amp;#155;"}) {
      for (const std::size_t at : {std::size_t{0}, line - 1 - ref.size(), chunk - 3, chunk - 8}) {
        std::string l = text_of(line - 1) + '\n';
        if (at + ref.size() >= line) continue;
        l.replace(at, ref.size(), ref);
        expect_described_chunks(l + l + "next &#155;\n", std::to_string(line) + "-byte lines, " +
                                                             ref + " at " + std::to_string(at));
      }
    }
  }
}

// A long line, a reference at every offset around its first and second
// chunk edges, and CR LF lines after it.
TEST(ChunkTrace, ReferenceAtEveryOffsetAroundChunkEdges) {
  for (const std::string ref : {"&#139;", "&amp;#155;"}) {
    for (const std::size_t edge : {chunk, 2 * chunk}) {
      for (std::size_t at = edge - ref.size() - 2; at <= edge + 2; ++at) {
        std::string in = text_of(5000);
        in.replace(at, ref.size(), ref);
        in.replace(3000, 6, "&#155;");
        in += "\r\nshort &#139;\r\n" + text_of(1500) + "&amp;#139;\r\n";
        expect_described_chunks(in, ref + " at " + std::to_string(at));
      }
    }
  }
}

// An '&' that begins no reference, cut at a chunk's edge, is held back
// like the start of one: the next chunk is read into the room it leaves,
// which a reference later in the line shows.
TEST(ChunkTrace, AmpersandOfNoReferenceCutAtAnEdge) {
  for (const std::string amp : {"&amp;x", "&#13x", "&amp;#13x", "&"}) {
    for (std::size_t at = chunk - amp.size(); at < chunk; ++at) {
      std::string in = text_of(4000);
      in.replace(at, amp.size(), amp);
      in.replace(1500, 6, "&#139;");
      in.replace(2300, 10, "&amp;#139;");
      in += '\n';
      expect_described_chunks(in, amp + " at " + std::to_string(at));
    }
  }
}

// References at every offset around the end of the first 64 KiB block, in
// short lines and in a line that spans the edge.
TEST(ChunkTrace, ReferenceAtEveryOffsetAroundABlockEdge) {
  std::string lines;
  while (lines.size() < block - 2000) lines += "a short line of text\n";
  for (const bool long_line : {false, true}) {
    for (std::size_t at = block - 12; at <= block + 2; ++at) {
      std::string in = lines;
      in += long_line ? text_of(4000) : "";
      while (in.size() < block + 2000) in += long_line ? "xyz" : "another line\r\n";
      in.replace(at, 10, "&amp;#139;");
      in.replace(at - 700, 6, "&#155;");
      in += '\n';
      expect_described_chunks(in, std::string(long_line ? "a long line" : "short lines") +
                                      ", reference at " + std::to_string(at));
    }
  }
}

// A long last line without a line feed: its last chunk ends at the end of
// the file, inside its block or at its edge, with references in it.
TEST(ChunkTrace, LongLastLineWithoutLineFeed) {
  for (const std::size_t size : {std::size_t{3000}, block - 300, block, block + 700}) {
    for (const std::size_t back : {std::size_t{7}, std::size_t{400}}) {
      std::string in = text_of(size);
      in.replace(size - back, 6, "&#139;");
      in.replace(size / 2, 10, "&amp;#155;");
      expect_described_chunks(in, std::to_string(size) + " bytes, a reference " +
                                      std::to_string(back) + " from the end");
    }
  }
}

// Where a tail is held back, the next chunk's room is that much smaller:
// with "&amp;#139" held from the first chunk's end (its '&' at 1014), the
// second reads 1014 bytes and ends at 2037, holding "&#139;" at 2024. A
// chunk end moved by one either way, or a tail not counted, shows here.
TEST(ChunkTrace, HeldTailShortensTheNextChunk) {
  for (const std::size_t ref_at : {std::size_t{2024}, std::size_t{2030}}) {
    std::string in = text_of(3000);
    in.replace(1014, 10, "&amp;#139x");
    in.replace(ref_at, 6, "&#139;");
    in += '\n';
    EXPECT_EQ(traced_ends(in), std::vector<std::size_t>{2037}) << "&#139; at " << ref_at;
    expect_described_chunks(in, "&#139; at " + std::to_string(ref_at));
  }
}

// A long line whose chunks end where the first block does (the line
// starts after a line feed at 63, and 64 chunks of 1023 bytes end at
// 65536), with a reference in the last chunk before the block's edge and
// another across it at every offset.
TEST(ChunkTrace, ChunkEdgeThatIsABlockEdge) {
  constexpr std::size_t start = block % chunk;
  for (std::size_t at = block - 9; at < block; ++at) {
    std::string in = text_of(start - 1) + '\n' + text_of(3 * block);
    in.replace(block - 200, 6, "&#155;");
    in.replace(at, 10, "&amp;#139;");
    in += '\n';
    expect_described_chunks(in, "&amp;#139; at " + std::to_string(at));
  }
}

// A reference at every distance around 128 bytes after the line feed that
// ends a long line without one: where a line feed is looked for a short
// way back from a reference, and where it is looked for ahead instead.
TEST(ChunkTrace, LineStartNearAndFarBehindAReference) {
  for (std::size_t gap = 100; gap <= 140; ++gap) {
    const std::string in = text_of(3000) + "\n" + text_of(gap) + "&#139;" + text_of(2000) + "\n";
    expect_described_chunks(in, std::to_string(gap) + " bytes into the line");
  }
}

// A long line whose chunk that holds a reference ends a few bytes before,
// at or after the end of the first block: the line starts where its
// chunks of 1023 bytes end there. A chunk that reaches past the bytes read
// is cut once the next block is read, never at the block's edge.
TEST(ChunkTrace, ChunkEndingNextToABlockEdge) {
  for (std::size_t chunk_end = block - 2; chunk_end <= block + 2; ++chunk_end) {
    const std::size_t start = chunk_end % chunk;
    std::string in = text_of(start - 1) + '\n' + text_of(3 * block);
    in.replace(block - 200, 6, "&#155;");
    in += '\n';
    expect_described_chunks(
        in, "the chunk that holds the reference ends at " + std::to_string(chunk_end));
  }
}

// Lines of every length, references here and there.
TEST(ChunkTrace, LinesOfEveryLengthAreCutAsDescribed) {
  expect_described_chunks(mixed_lines(400'000), "lines of every length");
}

}  // namespace
