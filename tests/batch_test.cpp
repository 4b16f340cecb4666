// convert.cmd, the Windows recipe for a folder, under Wine.
#include <regex>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

// Puts UNREF.exe and convert.cmd in `s`: the convert.cmd beside the exe
// when the exe is tested where the zip unpacks it, else examples/'s.
void put_convert_cmd(const scratch& s) {
  fs::copy_file(harness::exe(), s / "UNREF.exe");
  const fs::path shipped = harness::exe().parent_path() / "convert.cmd";
  fs::copy_file(fs::exists(shipped) ? shipped : fs::path(UNREF_SOURCE_DIR) / "examples/convert.cmd",
                s / "convert.cmd");
}

// Runs convert.cmd in `s` with `args`, each as cmd gets it.
harness::outcome convert_cmd(const scratch& s, const std::vector<std::string>& args) {
  std::string command = "cd '" + s.dir().string() + "' && WINEDEBUG=-all timeout -k 5 120 " +
                        harness::wine_command() + " cmd /c convert.cmd";
  for (const auto& a : args) command += " '" + a + "'";
  return harness::shell(command + " </dev/null");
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
  put_convert_cmd(s);
  const auto [status, said] = convert_cmd(s, {"in", "out dir"});
  EXPECT_EQ(status, 1) << said;
  const std::regex failed("convert\\.cmd: failed: \"([^\"]*)\"");
  std::vector<std::string> failures;
  for (std::sregex_iterator it(said.begin(), said.end(), failed), end; it != end; ++it)
    failures.push_back((*it)[1]);
  EXPECT_EQ(failures, std::vector<std::string>{"m"}) << said;
  for (const auto& n : names) EXPECT_EQ(s.read("out dir/" + n), restore_whole(text + n)) << n;
}

// The folders are used by their full paths, which Windows makes from any
// spelling: a source spelled with / (where Wine's pushd went nowhere, and
// the current folder was converted), with a trailing backslash, or in
// its extended form converts that folder alone. A source that doesn't
// exist, or a destination that can't be made, stops it with its own line
// and status 2 before anything is written.
TEST(Batch, ConvertCmdUsesTheFoldersItIsGiven) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"in/pages", "out"}, 0, ""},
      {{R"(in\pages\)", "out"}, 0, ""},
      {{R"(\\?\%CD%\in\pages)", "out"}, 0, ""},  // cmd expands %CD%
      {{"missing", "out"}, 2, "convert.cmd: no such folder: \"missing\""},
      {{"in/pages", "a-file/out"}, 2, "convert.cmd: can't make the folder: \"a-file/out\""},
      {{"in/pages"}, 2, "usage: convert.cmd SOURCE-FOLDER DESTINATION-FOLDER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    scratch s;
    fs::create_directories(s / "in" / "pages");
    s.write("in/pages/p.txt", "a&#139;\r\n");
    s.write("here.txt", "the current folder's &#155;\r\n");
    s.write("a-file", "kept\n");
    put_convert_cmd(s);
    const auto [status, said] = convert_cmd(s, c.args);
    EXPECT_EQ(status, c.status) << said;
    if (c.status == 0) {
      EXPECT_TRUE(s.exists("out/p.txt") && s.read("out/p.txt") == "a\x8B\r\n") << said;
      EXPECT_FALSE(s.exists("out/here.txt")) << "the current folder was converted";
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_FALSE(s.exists("out")) << "a folder was made";
      EXPECT_EQ(s.read("a-file"), "kept\n");
    }
  }
}

}  // namespace
