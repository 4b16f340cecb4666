// convert.cmd, the Windows recipe for a folder, under Wine.
#include <regex>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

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
  const std::string cmd = "cd '" + s.dir().string() + "' && WINEDEBUG=-all timeout -k 5 120 " +
                          harness::wine_command() + " cmd /c convert.cmd in \"out dir\" </dev/null";
  const auto [status, said] = harness::shell(cmd);
  EXPECT_EQ(status, 1) << said;
  const std::regex failed("convert\\.cmd: failed: \"([^\"]*)\"");
  std::vector<std::string> failures;
  for (std::sregex_iterator it(said.begin(), said.end(), failed), end; it != end; ++it)
    failures.push_back((*it)[1]);
  EXPECT_EQ(failures, std::vector<std::string>{"m"}) << said;
  for (const auto& n : names) EXPECT_EQ(s.read("out dir/" + n), restore_whole(text + n)) << n;
}

}  // namespace
