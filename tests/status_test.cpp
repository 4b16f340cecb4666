// The status contract: for each way a call can go, the exit status, the
// one line on standard output, and which files it leaves as they were or
// doesn't create. The rows are the README's table, case by case.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

struct contract_case {
  const char* what = nullptr;
  bool linux_only = false;
  std::vector<std::string> folders;                        // made first
  std::vector<std::pair<std::string, std::string>> files;  // made, and left as they were
  std::vector<std::string> args;
  int status = 0;
  std::string message;                                     // the line, as on Linux
  std::vector<std::string> absent;                         // not created
  std::vector<std::pair<std::string, std::string>> after;  // what the run leaves in them
};

// A long name put out a piece at a time: a character outside the Basic
// Multilingual Plane (two UTF-16 units on Windows) falls across the edge
// of each of the first two pieces, and must still come out whole.
std::string long_name_across_pieces() {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  std::string name;
  const auto add_ascii = [&name](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) name += i % 100 == 99 ? '/' : 'a';
  };
  add_ascii(255);  // then the pair in UTF-16 units 256 and 257
  name += emoji;
  add_ascii(254);  // then the pair in units 512 and 513
  name += emoji;
  return name + "/missing.txt";
}

std::vector<contract_case> contract() {
  const std::string usage = "usage: UNREF <srcfile> <destfile>\n";
  const std::string ref = "x&#139;y\n";
  const std::string long_name = long_name_across_pieces();
  const std::string non_ascii = "a folder with spaces/ない ü.txt";
  return {
      {"no arguments", false, {}, {{"a.txt", ref}}, {}, 1, usage, {}, {}},
      {"one argument", false, {}, {{"a.txt", ref}}, {"a.txt"}, 1, usage, {}, {}},
      {"three arguments",
       false,
       {},
       {{"a.txt", ref}},
       {"a.txt", "b.txt", "c.txt"},
       1,
       usage,
       {"b.txt", "c.txt"},
       {}},
      {"a missing source",
       false,
       {},
       {},
       {"missing.txt", "out.txt"},
       2,
       open_failed + "missing.txt]\n",
       {"out.txt"},
       {}},
      {"a missing source named outside ASCII, in a folder with spaces",
       false,
       {"a folder with spaces"},
       {},
       {non_ascii, "out.txt"},
       2,
       open_failed + non_ascii + "]\n",
       {"out.txt"},
       {}},
      {"a missing source with a long name outside the BMP",
       false,
       {},
       {},
       {long_name, "out.txt"},
       2,
       open_failed + long_name + "]\n",
       {"out.txt"},
       {}},
      {"a folder as the source",
       false,
       {"folder"},
       {{"out.txt", "kept"}},
       {"folder", "out.txt"},
       2,
       open_failed + "folder]\n",
       {},
       {}},
      {"a destination in a folder that doesn't exist",
       false,
       {},
       {{"in.txt", ref}},
       {"in.txt", "no-such-folder/out.txt"},
       3,
       open_failed + "no-such-folder/out.txt]\n",
       {"no-such-folder"},
       {}},
      {"a folder as the destination",
       false,
       {"folder"},
       {{"in.txt", ref}},
       {"in.txt", "folder"},
       3,
       open_failed + "folder]\n",
       {},
       {}},
      {"the source named twice",
       false,
       {},
       {{"a.txt", ref}},
       {"a.txt", "a.txt"},
       3,
       open_failed + "a.txt]\n",
       {},
       {}},
      {"the source under another spelling",
       false,
       {},
       {{"a.txt", ref}},
       {"a.txt", "./a.txt"},
       3,
       open_failed + "./a.txt]\n",
       {},
       {}},
      {"the kernel's read error",
       true,
       {},
       {},
       {"/proc/self/mem", "out.txt"},
       4,
       "UNREF: can't read\n",
       {},
       {{"out.txt", ""}}},
      {"a full disk, at the last write",
       true,
       {},
       {{"in.txt", std::string(5, 'x')}},
       {"in.txt", "/dev/full"},
       5,
       "UNREF: can't write\n",
       {},
       {}},
      {"a full disk, shown during the copy",
       true,
       {},
       {{"in.txt", std::string(3 << 20, 'x')}},
       {"in.txt", "/dev/full"},
       5,
       "UNREF: can't write\n",
       {},
       {}},
      {"a copy",
       false,
       {},
       {{"in.txt", ref}},
       {"in.txt", "out.txt"},
       0,
       "",
       {},
       {{"out.txt", "x\x8By\n"}}},
      {"--help, a call with one argument", false, {}, {}, {"--help"}, 1, usage, {}, {}},
      {"--version, a call with one argument", false, {}, {}, {"--version"}, 1, usage, {}, {}},
      {"a source named -, a file, not standard input",
       false,
       {},
       {{"-", ref}},
       {"-", "out.txt"},
       0,
       "",
       {},
       {{"out.txt", "x\x8By\n"}}},
      {"a destination named -, a file, not standard output",
       false,
       {},
       {{"in.txt", ref}},
       {"in.txt", "-"},
       0,
       "",
       {},
       {{"-", "x\x8By\n"}}},
      {"files named as options",
       false,
       {},
       {{"--help", ref}},
       {"--help", "--version"},
       0,
       "",
       {},
       {{"--version", "x\x8By\n"}}},
  };
}

TEST(Status, EachOutcomeGivesItsStatusItsLineAndItsFiles) {
  for (const auto& c : contract()) {
    if (c.linux_only && harness::windows()) continue;
    scratch s;
    for (const auto& folder : c.folders) fs::create_directory(s / folder);
    for (const auto& [name, bytes] : c.files) s.write(name, bytes);
    const auto r = run(s.dir(), c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": the status";
    EXPECT_EQ(r.output, message(c.message)) << c.what << ": the line on standard output";
    for (const auto& [name, bytes] : c.files)
      EXPECT_EQ(s.exists(name) ? s.read(name) : "<none>", bytes)
          << c.what << ": " << name << " changed";
    for (const auto& name : c.absent)
      EXPECT_FALSE(s.exists(name)) << c.what << ": " << name << " was created";
    for (const auto& [name, bytes] : c.after)
      EXPECT_EQ(s.exists(name) ? s.read(name) : "<none>", bytes)
          << c.what << ": what " << name << " holds";
  }
}

TEST(Status, MessagesShowUnrefWhateverTheProgramIsCalled) {
  scratch s;
  const fs::path other = s / (harness::windows() ? "other.exe" : "other");
  fs::copy_file(harness::exe(), other);
  const auto r = harness::run_as(other, s.dir(), {"missing.txt", "out.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, message(open_failed + "missing.txt]\n"));
}

// An existing read-only, hidden or system file is refused as the
// destination and keeps its bytes: Windows refuses to open a read-only
// file for writing, and the create-always open of its C library a hidden
// or system one. (Wine, run as root, would write a read-only file.)
TEST(Status, ProtectedDestinationIsRefused) {
  if (!harness::windows()) GTEST_SKIP() << "Windows file attributes";
  for (const char* attribute : {"+r", "+h", "+s"}) {
    SCOPED_TRACE(attribute);
    scratch s;
    s.write("in.txt", "a&#139;\n");
    s.write("kept.txt", "kept");
    const std::string attrib = "cd '" + s.dir().string() + "' && WINEDEBUG=-all " +
                               harness::wine_command() + " cmd /c attrib " + attribute +
                               " kept.txt";
    ASSERT_EQ(std::system(attrib.c_str()), 0);
    expect_destination_refused(s, "in.txt", "kept.txt");
    EXPECT_EQ(s.read("kept.txt"), "kept");
  }
}

}  // namespace
