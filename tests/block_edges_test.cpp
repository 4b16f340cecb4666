// The copy loop built with the fuzzer's small read block, so that a block's
// edge is where a test can put it: a reference at every offset across the
// first edges, in short lines and in one long line, comes out restored.
// The program's own 64 KiB block differs only in size.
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

}  // namespace
