// The copy loop built with a read block of a size the build chooses: the
// fuzzer's small one, so that a block's edge is where a test can put it,
// and the program's own 64 KiB, where a whole block read may go out as it
// was read. A reference at every offset across the first edges, in short
// lines, in one long line and among other '&', comes out restored; so do
// the ends of a file that fall next to the edge of a read or of an output
// block.
#include <gtest/gtest.h>

#include <string>

#include "copy.hpp"
#include "fault_streams.hpp"
#include "model.hpp"

namespace {

constexpr std::size_t block = UNREF_READ_BLOCK;
constexpr std::size_t out_block = std::size_t{64} * 1024;  // the output's, whatever the read's

std::string copied(const std::string& in) {
  faults::source src{in};
  faults::destination dst;
  std::FILE* const from = src.open();
  std::FILE* const to = dst.open();
  EXPECT_EQ(unref::copy_chunks(from, to), unref::failure::none);
  std::fclose(from);
  std::fclose(to);
  return dst.data;
}

// The text around the reference: short lines, one long line, and short
// lines with many an '&' of no reference, which the sweep takes a group
// at a time.
const struct {
  const char* what;
  const char* text;
} fillers[] = {
    {"in short lines", "a line\n"},
    {"in a long line", "one long line "},
    {"among other '&'", "&lt;&#1&amp;\n"},
};

// How `got` differs from `want`: the sizes and the first byte that
// differs, with the bytes around it; nothing when they are the same.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 12 ? 0 : at - 12;
  return std::to_string(got.size()) + " bytes for " + std::to_string(want.size()) +
         ", the first that differs at " + std::to_string(at) + ": " + got.substr(from, 24) +
         " for " + want.substr(from, 24);
}

TEST(BlockEdges, ReferenceAtEveryOffsetAcrossAnEdge) {
  for (const auto& [ref, code] : model_rules) {
    for (const auto& filler : fillers) {
      for (const std::size_t edge : {block, 2 * block, 3 * block}) {
        for (std::size_t at = edge - ref.size() - 1; at <= edge + 1; ++at) {
          std::string in;
          while (in.size() < 4 * block) in += filler.text;
          in.replace(at, ref.size(), ref);
          ASSERT_EQ(copied(in), restore_whole(in)) << ref << " at " << at << ", " << filler.what;
        }
      }
    }
  }
}

// A chunk of a long line whose edge is a block's edge: the line starts
// where its chunks of 1023 bytes end at the block's end, a reference lies
// in that chunk, and another across both edges at every offset. (The
// start of the second is held back in front of the next chunk, as at any
// chunk's edge inside a line, though the bytes read end there too.)
TEST(BlockEdges, ReferenceAcrossAChunkEdgeThatIsABlockEdge) {
  constexpr std::size_t chunk = 1023;
  for (const auto& [ref, code] : model_rules) {
    for (const std::size_t edge : {block, 2 * block}) {
      const std::size_t start = edge % chunk;  // a line feed ends just before it
      for (std::size_t at = edge - ref.size() + 1; at < edge; ++at) {
        std::string in(start - 1, 'a');
        in += '\n';
        while (in.size() < edge + 3 * chunk) in += "one long line ";
        in.replace(edge - 100, ref.size(), ref);
        in.replace(at, ref.size(), ref);
        ASSERT_EQ(copied(in), restore_whole(in)) << ref << " at " << at << ", edge " << edge;
      }
    }
  }
}

// A file that ends with the start of a reference, in a last read shorter
// than a block, after a whole block dense with that reference: the bytes
// past the end of the last read are the block before's, at every phase of
// the reference, and none of them completes the start into a reference.
TEST(BlockEdges, PartialReferenceAtTheEndStaysText) {
  for (const auto& [ref, code] : model_rules) {
    std::string dense;
    while (dense.size() < block) dense += ref;
    dense.resize(block);
    for (std::size_t cut = 1; cut < ref.size(); ++cut) {
      for (std::size_t last = 100; last < 100 + ref.size(); ++last) {
        const std::string in =
            dense + std::string(last - cut, 'x') + std::string(ref.substr(0, cut));
        ASSERT_EQ(difference(copied(in), restore_whole(in)), "")
            << ref.substr(0, cut) << " ends a last read of " << last << " bytes";
      }
    }
  }
}

// A file whose output ends a few bytes before, at or after the edge of a
// whole output block, with the output behind the input by what the
// references took: the bytes past the block's edge are written too.
TEST(BlockEdges, FileEndingNextToAnOutputBlockEdge) {
  std::string refs;
  for (int i = 0; i < 100; ++i) refs += i % 10 == 9 ? "&#155;\n" : "&amp;#139; ";
  const std::size_t refs_out = restore_whole(refs).size();
  for (const bool long_line : {false, true}) {
    for (const std::size_t edge : {out_block, 2 * out_block}) {
      for (std::size_t size = edge - 2; size <= edge + 3; ++size) {
        std::string in = refs;
        while (in.size() < size - refs_out + refs.size())
          in += long_line ? "one long line " : "a line\n";
        in.resize(size - refs_out + refs.size());
        ASSERT_EQ(difference(copied(in), restore_whole(in)), "")
            << "an output of " << size << " bytes"
            << (long_line ? ", a long line" : ", short lines");
      }
    }
  }
}

}  // namespace
