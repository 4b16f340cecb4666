// Runs the built program on small fixtures and checks the destination's
// bytes, standard output and the exit status.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"
#include "pieces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using harness::message;
using harness::run;
using harness::scratch;

const std::string open_failed = "UNREF: can't open[";

// Copies `input` through the program and returns the destination's bytes.
std::string convert(const std::string& input) {
  scratch s;
  s.write("in.txt", input);
  const auto r = run(s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  return s.exists("out.txt") ? s.read("out.txt") : "<no destination>";
}

// Copies `src` to `dest` in `s` and expects the destination to be refused:
// status 3, the destination named as given, and the source as it was.
void expect_destination_refused(const scratch& s, const std::string& src, const std::string& dest) {
  const std::string before = s.read(src);
  const auto r = run(s.dir(), {src, dest});
  EXPECT_EQ(r.status, 3) << dest;
  EXPECT_EQ(r.output, message(open_failed + dest + "]\n")) << dest;
  EXPECT_EQ(s.read(src), before) << dest;
}

TEST(Usage, WrongArgumentCounts) {
  const std::vector<std::string> arg_lists[] = {{}, {"a.txt"}, {"a.txt", "b.txt", "c.txt"}};
  for (const auto& args : arg_lists) {
    scratch s;
    s.write("a.txt", "&#139;");
    const auto r = run(s.dir(), args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.output, message("usage: UNREF <srcfile> <destfile>\n"));
    EXPECT_FALSE(s.exists("b.txt"));
    EXPECT_FALSE(s.exists("c.txt"));
  }
}

TEST(Failures, MissingSourceCreatesNoDestination) {
  scratch s;
  const auto r = run(s.dir(), {"missing.txt", "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + "missing.txt]\n"));
  EXPECT_FALSE(s.exists("out.txt"));
}

TEST(Failures, DestinationThatCantBeOpened) {
  const char* dests[] = {"no-such-folder/out.txt", "folder"};
  for (const char* dest : dests) {
    scratch s;
    s.write("in.txt", "&#139;\n");
    fs::create_directory(s / "folder");
    expect_destination_refused(s, "in.txt", dest);
  }
}

// A folder can never be read, so it is refused at once, on every system,
// and an existing destination is kept as it was.
TEST(Failures, FolderAsSource) {
  scratch s;
  fs::create_directory(s / "folder");
  s.write("out.txt", "kept");
  const auto r = run(s.dir(), {"folder", "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + "folder]\n"));
  EXPECT_EQ(s.read("out.txt"), "kept");
}

// A full disk is reported whether it shows during the copy (a large file)
// or only when the destination is flushed at close (a small one).
TEST(Failures, FullDisk) {
  if (harness::windows() || !fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  for (const std::size_t size : {std::size_t{5}, std::size_t{3} << 20}) {
    scratch s;
    s.write("in.txt", std::string(size, 'x'));
    const auto r = run(s.dir(), {"in.txt", "/dev/full"});
    EXPECT_EQ(r.status, 5) << size << " bytes";
    EXPECT_EQ(r.output, message("UNREF: can't write\n"));
  }
}

TEST(SameFile, RefusedAndSourceKept) {
  struct {
    const char* what;
    std::string dest;
  } cases[] = {{"same path", "a.txt"}, {"another spelling", "./a.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch s;
    s.write("a.txt", "x&#139;y\n");
    expect_destination_refused(s, "a.txt", c.dest);
  }
}

// Windows names one file in more ways: backslashes and any letter case.
TEST(SameFile, WindowsSpellingsAreTheSameFile) {
  if (!harness::windows()) GTEST_SKIP() << "Windows file names";
  for (const std::string dest : {".\\a.txt", "A.TXT", "sub\\..\\a.TXT"}) {
    scratch s;
    s.write("a.txt", "x&#139;y\n");
    fs::create_directory(s / "sub");
    expect_destination_refused(s, "a.txt", dest);
  }
}

// Links made with Linux calls are one file to Wine too.
TEST(SameFile, LinksAreTheSameFile) {
  scratch s;
  s.write("a.txt", "x&#139;y\n");
  fs::create_hard_link(s / "a.txt", s / "hard.txt");
  fs::create_symlink("a.txt", s / "soft.txt");
  for (const std::string dest : {"hard.txt", "soft.txt"})
    expect_destination_refused(s, "a.txt", dest);
}

TEST(SameFile, DifferentFilesWithEqualContentAreCopied) {
  scratch s;
  s.write("a.txt", "&#155;");
  s.write("b.txt", "&#155;");
  const auto r = run(s.dir(), {"a.txt", "b.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("b.txt"), "\x9B");
}

// A device takes the output: NUL on Windows, whose full name \\.\NUL must
// stay as it is, /dev/null elsewhere.
TEST(Copy, DeviceAsDestination) {
  scratch s;
  s.write("in.txt", "a&#139;\n");
  const auto r = run(s.dir(), {"in.txt", harness::windows() ? "NUL" : "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

TEST(Copy, ExistingDestinationIsReplaced) {
  scratch s;
  s.write("in.txt", "&amp;#139;\n");
  s.write("out.txt", std::string(5000, 'o'));
  const auto r = run(s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("out.txt"), "\x8B\n");
}

// A new destination is made as any program makes a file: read and write
// for all, less what the umask takes away.
TEST(Copy, NewDestinationTakesTheUmask) {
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

// An existing read-only, hidden or system file is refused as the
// destination and keeps its bytes: Windows refuses to open a read-only
// file for writing, and the create-always open of its C library a hidden
// or system one. (Wine, run as root, would write a read-only file.)
TEST(Copy, ProtectedDestinationIsRefused) {
  if (!harness::windows()) GTEST_SKIP() << "Windows file attributes";
  for (const char* attribute : {"+r", "+h", "+s"}) {
    SCOPED_TRACE(attribute);
    scratch s;
    s.write("in.txt", "a&#139;\n");
    s.write("kept.txt", "kept");
    const char* wine = std::getenv("UNREF_WINE");
    const std::string attrib = "cd '" + s.dir().string() + "' && WINEDEBUG=-all " +
                               (wine != nullptr ? wine : "wine") + " cmd /c attrib " + attribute +
                               " kept.txt";
    ASSERT_EQ(std::system(attrib.c_str()), 0);
    expect_destination_refused(s, "in.txt", "kept.txt");
    EXPECT_EQ(s.read("kept.txt"), "kept");
  }
}

TEST(Copy, BytesPassExactly) {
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
TEST(Copy, ReferenceAcrossEveryChunkEdgeOffset) {
  for (const std::string ref : {"&#139;", "&amp;#155;"}) {
    for (std::size_t lead = 1000; lead <= 1030; ++lead) {
      const std::string in =
          std::string(lead, 'a').append(ref).append(2100, 'b').append(ref) + '\n';
      const std::string out = convert(in);
      EXPECT_EQ(out, restore_whole(in)) << ref << " after " << lead << " bytes";
    }
  }
}

TEST(Copy, LongLineWithoutReferencesIsUnchanged) {
  std::string in;
  for (int i = 0; i < 10000; ++i) in += "word &amp; &lt; #139; ";
  EXPECT_EQ(convert(in), in);
}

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

  const auto missing = run(s.dir(), {"a folder with spaces/ない ü.txt", dst});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.output, message(open_failed + "a folder with spaces/ない ü.txt]\n"));
}

// A long name is put out a piece at a time; a character outside the Basic
// Multilingual Plane (two UTF-16 units on Windows) that falls across the
// edge of a piece still comes out whole.
TEST(Names, LongNameOutsideTheBmpInMessage) {
  scratch s;
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  std::string name;
  const auto add_ascii = [&name](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) name += i % 100 == 99 ? '/' : 'a';
  };
  add_ascii(255);  // then the pair in UTF-16 units 256 and 257
  name += emoji;
  add_ascii(254);  // then the pair in units 512 and 513
  name += emoji;
  name += "/missing.txt";
  const auto r = run(s.dir(), {name, "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + name + "]\n"));
  EXPECT_FALSE(s.exists("out.txt"));
}

TEST(Copy, MessagesShowUnrefWhateverTheProgramIsCalled) {
  scratch s;
  const fs::path other = s / (harness::windows() ? "other.exe" : "other");
  fs::copy_file(harness::exe(), other);
  const auto r = harness::run_as(other, s.dir(), {"missing.txt", "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + "missing.txt]\n"));
}

// Random files built from pieces of the references, against the
// whole-file statement of what the program does.
TEST(Differential, RandomInputsMatchWholeFileModel) {
  const auto& pieces = differential_pieces;
  std::mt19937 rng(20261220);
  const int inputs = harness::windows() ? 60 : 300;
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
TEST(Differential, LargeFileMatchesWholeFileModel) {
  const std::string pieces[] = {"&#139;", "&amp;#155;", "&amp;", "&#15", "x", "yz", "\n"};
  std::mt19937 rng(139155);
  std::string in;
  while (in.size() < (std::size_t{1} << 19)) {
    in += pieces[rng() % std::size(pieces)];
    if (rng() % 64 == 0) in += std::string(rng() % 3000, 'L');
  }
  EXPECT_EQ(convert(in), restore_whole(in));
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

// convert.cmd converts a folder into another, names that hold spaces, !,
// & and per cent signs among them, and names each file that fails without
// stopping. It is the one beside UNREF.exe when the exe is tested where
// the zip unpacks it, else examples/convert.cmd. The file "m." stands for
// a source that is missing when its turn comes: the folder lists it as
// "m", since Windows drops a trailing dot, and no file "m" opens.
TEST(Batch, ConvertCmdConvertsAFolder) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  scratch s;
  fs::create_directory(s / "in");
  const std::string text = "a&#139;b &amp;#155;\r\n";
  const std::vector<std::string> names = {"a b.txt", "bang!.txt", "amp&.txt", "pct%x%.txt",
                                          "z.txt"};
  for (const auto& n : names) s.write("in/" + n, text + n);
  s.write("in/m.", text);
  fs::copy_file(harness::exe(), s / "UNREF.exe");
  const fs::path shipped = harness::exe().parent_path() / "convert.cmd";
  fs::copy_file(fs::exists(shipped) ? shipped : fs::path(UNREF_SOURCE_DIR) / "examples/convert.cmd",
                s / "convert.cmd");
  const char* wine = std::getenv("UNREF_WINE");
  const std::string cmd = "cd '" + s.dir().string() + "' && WINEDEBUG=-all timeout -k 5 120 " +
                          (wine != nullptr ? wine : "wine") +
                          " cmd /c convert.cmd in \"out dir\" </dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[4096];
  for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) said.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  const std::regex failed("convert\\.cmd: failed: \"([^\"]*)\"");
  std::vector<std::string> failures;
  for (std::sregex_iterator it(said.begin(), said.end(), failed), end; it != end; ++it)
    failures.push_back((*it)[1]);
  EXPECT_EQ(failures, std::vector<std::string>{"m"}) << said;
  for (const auto& n : names) EXPECT_EQ(s.read("out dir/" + n), restore_whole(text + n)) << n;
}

// Runs the program in a console: under Wine a pseudo-terminal made by
// script(1) is one. Wine draws it with cursor escape sequences, and spaces
// as cursor moves, so both are removed from what it shows. Wine's own
// warnings would show there too, so they are turned off.
harness::outcome run_in_console(const scratch& s, const std::vector<std::string>& args) {
  const char* wine = std::getenv("UNREF_WINE");
  std::string cmd = "cd '" + s.dir().string() +
                    "' && LC_ALL=C.UTF-8 WINEDEBUG=-all timeout -k 5 60 script -qec \"" +
                    (wine != nullptr ? wine : "wine") + " '" + harness::exe().string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += "\" /dev/null </dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string shown;
  char buf[4096];
  for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) shown.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::regex_replace(shown, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|[ \r]"), "")};
}

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): a skip must return from the test
#define SKIP_WITHOUT_CONSOLE()                                    \
  if (!harness::windows()) GTEST_SKIP() << "the Windows console"; \
  if (std::system("command -v script >/dev/null 2>&1") != 0) {    \
    GTEST_SKIP() << "needs script(1)";                            \
  }

// On a console a message goes through the wide console call, which shows
// any name. (Characters outside the Basic Multilingual Plane are left out:
// Wine's terminal shows each as two replacement characters.)
TEST(Names, ConsoleShowsNameOutsideCodePage) {
  SKIP_WITHOUT_CONSOLE();
  scratch s;
  const std::string name = "nicht_da_ü_日本.txt";
  const auto r = run_in_console(s, {name, "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "UNREF:can'topen[" + name + "]\n");
  EXPECT_FALSE(s.exists("out.txt"));
}

// CON, the console itself, takes the output like any device.
TEST(Copy, ConsoleAsDestination) {
  SKIP_WITHOUT_CONSOLE();
  scratch s;
  s.write("in.txt", "shown_on_the_console&amp;#139;\r\nand_a_second_line\r\n");
  const auto r = run_in_console(s, {"in.txt", "CON"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("shown_on_the_console"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("and_a_second_line"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("&amp;"), std::string::npos) << r.output;
}
