// What the destination holds: the bytes of the source with the references
// restored, whatever the line ends, the bytes and the edges of the pieces
// a long line is read in, against the whole-file model; a replaced
// destination and a new one's mode.
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>

#include "pieces.hpp"

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

using namespace std::string_literals;

TEST(Content, BytesPassExactly) {
  std::string every_high_byte;
  for (int b = 0x80; b <= 0xFF; ++b) every_high_byte += static_cast<char>(b);
  const struct {
    const char* what;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"last line without line feed", "one\ntwo &#139;"},
      {"CR LF", "a\r\nb&#155;\r\n\r\n"},
      {"lone CR", "a\rb&#139;\rc"},
      {"lone LF", "\n\n&#155;\n"},
      {"0x1A mid-line", "before\x1A"
                        "after&#139;\n\x1A"},
      {"bytes 0x80 to 0xFF", std::string(every_high_byte).append("\n").append(every_high_byte)},
      {"NUL bytes", "a\0b\0&#139;\0\n\0\0&amp;#155;\0"s},
      {"only NUL bytes", std::string(3000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.in), restore_whole(c.in));
  }
}

// Long lines are read in pieces; a reference must come out restored
// wherever those pieces happen to end.
TEST(Content, ReferenceAcrossEveryChunkEdgeOffset) {
  // Under valgrind the longest reference alone, whose edges cover the other's.
  const bool memcheck = harness::slow() && !harness::windows();
  for (const std::string ref : {"&amp;#155;", "&#139;"}) {
    if (memcheck && ref == "&#139;") continue;
    for (std::size_t lead = 1000; lead <= 1030; ++lead) {
      const std::string in =
          std::string(lead, 'a').append(ref).append(2100, 'b').append(ref) + '\n';
      const std::string out = convert(in);
      EXPECT_EQ(out, restore_whole(in)) << ref << " after " << lead << " bytes";
    }
  }
}

TEST(Content, LongLineWithoutReferencesIsUnchanged) {
  std::string in;
  for (int i = 0; i < 10000; ++i) in += "word &amp; &lt; #139; ";
  EXPECT_EQ(convert(in), in);
}

// Random files built from pieces of the references, against the
// whole-file statement of what the program does.
TEST(Content, RandomInputsMatchWholeFileModel) {
  const auto& pieces = differential_pieces;
  std::mt19937 rng(20261220);
  // Under Wine fewer, and fewer still under valgrind, whose runs are slower.
  const int inputs = harness::windows() ? 60 : harness::slow() ? 20 : 300;
  scratch s;
  for (int i = 0; i < inputs; ++i) {
    std::string in;
    const bool long_lines = i % 3 == 0;
    const std::size_t target = rng() % (long_lines ? 6000 : 600);
    while (in.size() < target) {
      const auto& p = pieces[rng() % std::size(pieces)];
      if (long_lines && (p == "\n" || p == "\r\n")) continue;
      in += p;
    }
    s.write("in.txt", in);
    const auto r = run(s.dir(), {"in.txt", "out.txt"});
    ASSERT_EQ(r.status, 0) << "input " << i;
    ASSERT_EQ(s.read("out.txt"), restore_whole(in)) << "input " << i << ", seed 20261220";
  }
}

// Larger than the program's read block, so references also fall across the
// places where it reads more of the file.
TEST(Content, LargeFileMatchesWholeFileModel) {
  const std::string pieces[] = {"&#139;", "&amp;#155;", "&amp;", "&#15", "x", "yz", "\n"};
  std::mt19937 rng(139155);
  std::string in;
  while (in.size() < (std::size_t{1} << 19)) {
    in += pieces[rng() % std::size(pieces)];
    if (rng() % 64 == 0) in += std::string(rng() % 3000, 'L');
  }
  EXPECT_EQ(convert(in), restore_whole(in));
}

TEST(Content, ExistingDestinationIsReplaced) {
  scratch s;
  s.write("in.txt", "&amp;#139;\n");
  s.write("out.txt", std::string(5000, 'o'));
  const auto r = run(s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("out.txt"), "\x8B\n");
}

// An empty source leaves any destination empty, the shortest too.
TEST(Content, EmptySourceEmptiesTheDestination) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{70000}}) {
    scratch s;
    s.write("in.txt", "");
    s.write("out.txt", std::string(size, 'o'));
    const auto r = run(s.dir(), {"in.txt", "out.txt"});
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(s.read("out.txt"), "") << "a destination of " << size << " bytes";
  }
}

// A new destination is made as any program makes a file: read and write
// for all, less what the umask takes away.
TEST(Content, NewDestinationTakesTheUmask) {
  if (harness::windows()) GTEST_SKIP() << "Linux file modes";
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    scratch s;
    s.write("in.txt", "a&#139;\n");
    const mode_t before = umask(mask);
    const auto r = run(s.dir(), {"in.txt", "out.txt"});
    umask(before);
    EXPECT_EQ(r.status, 0);
    const auto perms = fs::status(s / "out.txt").permissions();
    EXPECT_EQ(static_cast<unsigned>(perms), 0666U & ~static_cast<unsigned>(mask))
        << "umask " << mask;
  }
}

}  // namespace
