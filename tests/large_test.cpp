// A source past 4 GiB, so that no 32-bit size or offset goes unnoticed: a
// sparse file of NUL bytes with references at its start, across the 2 GiB
// and 4 GiB marks, across a chunk edge near each and at its very end. The
// destination is compared with the whole-file result a block at a time.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t source_size = 5 * gib;

// Bytes at an offset of the source; NUL bytes everywhere else.
struct island {
  std::uint64_t at;
  std::string text;
};

// A line feed, then a reference across the edge of the chunk after it.
std::vector<island> across_chunk_edge(std::uint64_t lf_at, std::string ref) {
  const std::uint64_t edge = lf_at + 1 + 1023;
  return {{lf_at, "\n"}, {edge - ref.size() / 2, std::move(ref)}};
}

std::vector<island> islands() {
  std::vector<island> all = {
      {0, "&#139;start&amp;#155;\n"},
      {2 * gib - 3, "&#139;"},           // across 2 GiB
      {4 * gib - 5, "&amp;#139;"},       // across 4 GiB
      {source_size - 10, "&amp;#155;"},  // the very end
  };
  for (auto& i : across_chunk_edge(2 * gib + 5000, "&amp;#155;")) all.push_back(i);
  for (auto& i : across_chunk_edge(4 * gib + 7000, "&#155;")) all.push_back(i);
  std::sort(all.begin(), all.end(), [](const island& a, const island& b) { return a.at < b.at; });
  return all;
}

void make_sparse_source(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& i : islands())
    ASSERT_EQ(pwrite(fd, i.text.data(), i.text.size(), static_cast<off_t>(i.at)),
              static_cast<ssize_t>(i.text.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(source_size)), 0);
  ::close(fd);
}

// The whole-file result, a piece at a time. NUL bytes hold no reference,
// so each island is restored on its own.
class expected_output {
 public:
  expected_output() {
    std::uint64_t at = 0;
    for (const auto& i : islands()) {
      parts_.push_back({i.at - at, {}});
      parts_.push_back({0, restore_whole(i.text)});
      at = i.at + i.text.size();
    }
    parts_.push_back({source_size - at, {}});
  }

  // Fills buf with the next bytes; returns how many there were.
  std::size_t next(char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n && part_ < parts_.size()) {
      const auto& p = parts_[part_];
      const std::uint64_t len = p.text.empty() ? p.zeros : p.text.size();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(len - offset_, n - done));
      if (p.text.empty())
        std::memset(buf + done, 0, take);
      else
        std::memcpy(buf + done, p.text.data() + offset_, take);
      done += take;
      offset_ += take;
      if (offset_ == len) {
        ++part_;
        offset_ = 0;
      }
    }
    return done;
  }

 private:
  struct part {
    std::uint64_t zeros;
    std::string text;
  };
  std::vector<part> parts_;
  std::size_t part_ = 0;
  std::uint64_t offset_ = 0;
};

// Compares the file with the expected output a block at a time; returns
// the offset of the first difference, or -1 when there is none.
long long first_difference(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  expected_output want;
  std::vector<char> got(1 << 20);
  std::vector<char> expect(1 << 20);
  for (long long at = 0;;) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    const std::size_t m = want.next(expect.data(), expect.size());
    for (std::size_t i = 0; i < std::min(n, m); ++i)
      if (got[i] != expect[i]) return at + static_cast<long long>(i);
    if (n != m) return at + static_cast<long long>(std::min(n, m));
    if (n == 0) return -1;
    at += static_cast<long long>(n);
  }
}

// The program's peak RSS in KiB, as GNU time reports it, for a copy of
// src; 0 where GNU time is missing. (Measured from the test itself it would
// include the test's own memory, which a child holds until it starts the
// program.)
long peak_rss(const harness::scratch& s, const std::string& src) {
  if (!fs::exists("/usr/bin/time")) return 0;
  harness::options how;
  how.wrap = {"/usr/bin/time", "-f", "%M", "-o", (s / "rss").string()};
  const auto r = harness::run_with(how, s.dir(), {src, "out.bin"});
  EXPECT_EQ(r.status, 0);
  return std::stol(s.read("rss"));
}

TEST(Large, SourcePastFourGiB) {
  setenv("UNREF_TIMEOUT", "1800", 0);  // each run copies 5 GiB
  harness::scratch s;
  const auto free_bytes = fs::space(s.dir()).available;
  const std::uint64_t needed = source_size + gib;  // the destination and a margin
  if (free_bytes < needed)
    GTEST_SKIP() << "needs " << needed / gib << " GiB free in " << s.dir().parent_path() << ", has "
                 << free_bytes / gib << " GiB";
  make_sparse_source(s / "in.bin");
  const auto r = harness::run(s.dir(), {"in.bin", "out.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(first_difference(s / "out.bin"), -1);
  fs::remove(s / "out.bin");
  if (harness::windows()) return;  // Wine's memory is not the program's

  // The same memory as for a file of a few blocks, which fills every buffer.
  // A run's peak wavers by some tens of KiB with how many of the program's
  // own pages the kernel maps in around each fault, so the small file's
  // highest of three runs is the mark, with 128 KiB to spare: memory that
  // grew with the input would be megabytes over it.
  std::string small;
  while (small.size() < (1 << 20)) small += "a line &#139; of text\n";
  s.write("small.txt", small);
  long small_rss = 0;
  for (int i = 0; i < 3; ++i) small_rss = std::max(small_rss, peak_rss(s, "small.txt"));
  if (small_rss == 0)
    GTEST_SKIP() << "GNU time is missing (apt-get install time): RSS not measured";
  const long big_rss = peak_rss(s, "in.bin");
  std::printf("peak RSS: %ld KiB for 5 GiB, at most %ld KiB for 1 MiB\n", big_rss, small_rss);
  EXPECT_LE(big_rss, small_rss + 128) << "KiB";
}

}  // namespace
