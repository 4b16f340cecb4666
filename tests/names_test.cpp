// Names and paths: names outside any code page, in folders with spaces;
// a file through as many links as the kernel follows; on Windows paths
// longer than MAX_PATH in every form, trailing dots and spaces, and names
// shown on the console.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

// Names outside any ANSI code page, in a folder with spaces, open; a
// message shows such a name as it was given (in UTF-8 when not a console).
TEST(Names, NonAsciiAndSpaces) {
  scratch s;
  fs::create_directory(s / "a folder with spaces");
  const std::string src = "a folder with spaces/日本語 ü.txt";
  const std::string dst = "a folder with spaces/出力 ü.txt";
  s.write(src, "&#139;\r\n");
  const auto r = run(s.dir(), {src, dst});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(s.read(dst), "\x8B\r\n");
}

// On a console a message goes through the wide console call, which shows
// any name. (Characters outside the Basic Multilingual Plane are left out:
// Wine's terminal shows each as two replacement characters.)
TEST(Names, ConsoleShowsNameOutsideCodePage) {
  SKIP_WITHOUT_CONSOLE();
  scratch s;
  const std::string name = "nicht_da_ü_日本.txt";
  const auto r = harness::run_in_console(s.dir(), {name, "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "UNREF:can'topen[" + name + "]\n");
  EXPECT_FALSE(s.exists("out.txt"));
}

// A file through the longest chain of links that the kernel follows is
// that file, as the source and as the destination; through one more link
// it can't be opened, with nothing changed.
TEST(Names, FileThroughAsManyLinksAsTheKernelFollows) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("file", "");
  const int longest = link_chain(s, "file");
  ASSERT_TRUE(longest > 0 && longest < 60);
  for (const int n : {longest, longest + 1}) {
    for (const bool as_source : {true, false}) {
      const std::string name = "c" + std::to_string(n);
      SCOPED_TRACE(name + (as_source ? " as the source" : " as the destination"));
      s.write("file", as_source ? "a&#139;\n" : "kept\n");
      s.write("in.txt", "b&#155;\n");
      fs::remove(s / "out.txt");
      const auto r = run(s.dir(), as_source ? std::vector<std::string>{name, "out.txt"}
                                            : std::vector<std::string>{"in.txt", name});
      const bool resolved = n == longest;
      EXPECT_EQ(r.status, resolved ? 0 : as_source ? 2 : 3);
      EXPECT_EQ(r.output, resolved ? "" : "UNREF: can't open[" + name + "]\n");
      if (as_source) {
        EXPECT_EQ(s.exists("out.txt") ? s.read("out.txt") : "<none>",
                  resolved ? "a\x8B\n" : "<none>");
      } else {
        EXPECT_EQ(s.read("file"), resolved ? "b\x9B\n" : "kept\n");
      }
    }
  }
}

}  // namespace

// Paths longer than MAX_PATH, in every way a script may give them. Wine
// enforces no length limit, so this shows that the extended form opens the
// right files; the unit tests of that form show it is the one Windows needs.
class LongPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::windows()) GTEST_SKIP() << "Windows path forms";
    fs::path dir = s.dir();
    for (int i = 0; i < 5; ++i) dir /= std::string(60, static_cast<char>('k' + i));
    fs::create_directories(dir);
    deep = fs::relative(dir, s.dir()).string();  // with forward slashes
    s.write(deep + "/in.txt", "a&#139;b\r\n");
  }

  static std::string backslashed(std::string p) {
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  // The absolute form of a name in the scratch folder, on Wine's Z: drive.
  [[nodiscard]] std::string absolute(const std::string& name) const {
    return "Z:" + backslashed((s.dir() / name).string());
  }

  // The test bodies, subclasses of the fixture, use both. `deep` is a
  // folder more than 300 characters below the scratch folder.
  scratch s;         // NOLINT(cppcoreguidelines-non-private-member-variables-in-classes)
  std::string deep;  // NOLINT(cppcoreguidelines-non-private-member-variables-in-classes)
};

TEST_F(LongPaths, CopiedInEveryForm) {
  const std::string up_and_down = deep + "/../" + fs::path(deep).filename().string();
  const struct {
    const char* what;
    std::string src, dst;
  } cases[] = {
      {"relative, forward slashes", deep + "/in.txt", deep + "/out1.txt"},
      {"relative, backslashes", backslashed(deep + "/in.txt"), backslashed(deep + "/out2.txt")},
      {"with ..", up_and_down + "/in.txt", up_and_down + "/out3.txt"},
      {"absolute", absolute(deep + "/in.txt"), absolute(deep + "/out4.txt")},
      {"extended", R"(\\?\)" + absolute(deep + "/in.txt"),
       R"(\\?\)" + absolute(deep + "/out5.txt")},

      // Made full by Windows' own rules before the extended form, which
      // would take "..", "." and a trailing dot or space literally.
      {"absolute with ..", absolute(up_and_down + "/in.txt"), absolute(up_and_down + "/out6.txt")},
      {"absolute with .", absolute(deep + "/./in.txt"), absolute(deep + "/./out7.txt")},
      {"absolute, trailing dot and space", absolute(deep + "/in.txt."),
       absolute(deep + "/out8.txt ")},
  };
  ASSERT_GT(cases[3].src.size(), 300U);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run(s.dir(), {c.src, c.dst});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(s.read(deep + "/out" + std::to_string(++n) + ".txt"), "a\x8B"
                                                                    "b\r\n");
  }
}

TEST_F(LongPaths, SameFileUnderTwoLongNamesIsRefused) {
  std::string other_case = deep + "/IN.TXT";
  for (char& c : other_case)
    if (c >= 'k' && c <= 'o') c = static_cast<char>(c - 'a' + 'A');
  expect_destination_refused(s, deep + "/in.txt", other_case);
  const auto r = run(s.dir(), {absolute(deep + "/in.txt"), other_case});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, message(open_failed + other_case + "]\n"));
  EXPECT_EQ(s.read(deep + "/in.txt"), "a&#139;b\r\n");
}

TEST_F(LongPaths, MissingSourceNamedAsGiven) {
  const std::string missing = backslashed(deep) + "\\missing.txt";
  const auto r = run(s.dir(), {missing, "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + missing + "]\n"));
  EXPECT_FALSE(s.exists("out.txt"));
}

// Windows drops trailing dots and spaces from a name; so does UNREF, so
// that it never makes a file that Explorer and cmd can't delete.
TEST_F(LongPaths, TrailingDotOrSpaceIsDropped) {
  for (const std::string dest : {"out.", "out "}) {
    SCOPED_TRACE(dest);
    const auto r = run(s.dir(), {deep + "/in.txt", deep + "/" + dest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.read(deep + "/out"), "a\x8B"
                                     "b\r\n");
    EXPECT_FALSE(s.exists(deep + "/" + dest));
    fs::remove(s / (deep + "/out"));
  }
}
