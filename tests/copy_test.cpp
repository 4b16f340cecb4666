// The copy loop over streams that fail on purpose: whatever fails and
// wherever, the destination holds exactly what the bytes before the fault
// give, and the failure is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy.hpp"
#include "fault_streams.hpp"
#include "model.hpp"

namespace {

constexpr std::size_t chunk = 1023;
constexpr std::size_t block = std::size_t{64} * 1024;  // read block and output block

// A file with a reference across the first chunk edge (so a tail is held
// back there), one across the end of the first read block, a stretch dense
// with references after it (so the output's first block ends elsewhere in
// the input), short lines and a line longer than a block.
std::string edgy_input() {
  std::string in(chunk - 4, 'a');
  in += "&amp;#139;and on\n";
  while (in.size() < block - 3) in += in.size() % 7 == 0 ? "x&#155;\n" : "short line\r\n";
  in.resize(block - 3);
  in += "&#139;";
  while (in.size() < block + 6000) in += "&#155;&amp;#139;&amp;";
  in += std::string(block + 500, 'L') + "&#15";
  while (in.size() < 3 * block) in += "tail &#139; line\n";
  return in;
}

// Input offsets worth faulting at: chunk and block edges, and where the
// output's first block ends.
std::vector<std::size_t> edges(const std::string& in) {
  std::size_t out_edge = block;
  while (restore_whole(in.substr(0, out_edge)).size() < block) out_edge += 16;
  return {chunk, 2 * chunk, block, block + chunk, out_edge, 2 * block};
}

unref::failure copy(faults::source& src, faults::destination& dst) {
  std::FILE* in = src.open();
  std::FILE* out = dst.open();
  EXPECT_NE(in, nullptr);
  EXPECT_NE(out, nullptr);
  const unref::failure f = unref::copy_chunks(in, out);
  std::fclose(in);
  std::fclose(out);
  return f;
}

TEST(CopyChunks, ReadFaultWritesWhatWasRead) {
  const std::string in = edgy_input();
  for (const std::size_t edge : edges(in)) {
    for (std::size_t n = edge - 12; n <= edge + 12; ++n) {
      faults::source src{in, n};
      faults::destination dst;
      EXPECT_EQ(copy(src, dst), unref::failure::read) << "read fails at " << n;
      ASSERT_EQ(dst.data, restore_whole(in.substr(0, n))) << "read fails at " << n;
    }
  }
}

// A read error ends the copy though the source would give more bytes after
// it (a bad sector, then good ones): none of those is written.
TEST(CopyChunks, ReadFaultEndsTheCopyThoughBytesFollow) {
  const std::string in = edgy_input();
  for (const std::size_t edge : edges(in)) {
    for (std::size_t n = edge - 12; n <= edge + 12; n += 4) {
      faults::source src{in, n};
      src.fail_once = true;
      faults::destination dst;
      EXPECT_EQ(copy(src, dst), unref::failure::read) << "a read fails once at " << n;
      ASSERT_EQ(dst.data, restore_whole(in.substr(0, n))) << "a read fails once at " << n;
    }
  }
}

TEST(CopyChunks, WriteFaultStopsWriting) {
  const std::string in = edgy_input();
  const std::string whole = restore_whole(in);
  std::vector<std::size_t> out_edges = {block, 2 * block};
  for (const std::size_t edge : edges(in))
    out_edges.push_back(restore_whole(in.substr(0, edge)).size());
  for (const std::size_t edge : out_edges) {
    for (std::size_t n = edge - 12; n <= edge + 12; ++n) {
      ASSERT_LT(n, whole.size());
      faults::source src{in};
      faults::destination dst;
      dst.refuse_at = n;
      EXPECT_EQ(copy(src, dst), unref::failure::write) << "refused after " << n;
      ASSERT_EQ(dst.data, whole.substr(0, n)) << "refused after " << n;
      EXPECT_FALSE(dst.called_after_refusal) << "refused after " << n;
    }
  }
}

// Reads that give fewer bytes than asked, with neither an error nor the
// end of the file, change nothing.
TEST(CopyChunks, ShortReadsChangeNothing) {
  const std::string in = edgy_input();
  for (const std::size_t piece : {1, 7, 1000, 4096, 65535}) {
    faults::source src{in};
    src.piece = piece;
    faults::destination dst;
    EXPECT_EQ(copy(src, dst), unref::failure::none) << piece;
    EXPECT_EQ(dst.data, restore_whole(in)) << piece;
  }
}

}  // namespace
