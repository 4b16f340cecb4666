// The copy loop built with a read block of a size the build chooses: the
// fuzzer's small one, so that a block's edge is where a test can put it,
// and the program's own 64 KiB, where a whole block read may go out as it
// was read. A reference at every offset across the first edges, in short
// lines and in one long line, comes out restored.
#include <gtest/gtest.h>

#include <string>

#include "copy.hpp"
#include "fault_streams.hpp"
#include "model.hpp"

namespace {

constexpr std::size_t block = UNREF_READ_BLOCK;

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

TEST(BlockEdges, ReferenceAtEveryOffsetAcrossAnEdge) {
  for (const auto& [ref, code] : model_rules) {
    for (const bool long_line : {false, true}) {
      for (const std::size_t edge : {block, 2 * block, 3 * block}) {
        for (std::size_t at = edge - ref.size() - 1; at <= edge + 1; ++at) {
          std::string in;
          while (in.size() < 4 * block) in += long_line ? "one long line " : "a line\n";
          in.replace(at, ref.size(), ref);
          ASSERT_EQ(copied(in), restore_whole(in))
              << ref << " at " << at << (long_line ? ", in a long line" : ", in short lines");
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

}  // namespace
