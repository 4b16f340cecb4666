// convert.cmd, the Windows recipe for a folder, under Wine.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

// The convert.cmd beside the exe when the exe is tested where the zip
// unpacks it, else examples/'s.
fs::path shipped_convert_cmd() {
  const fs::path shipped = harness::exe().parent_path() / "convert.cmd";
  return fs::exists(shipped) ? shipped : fs::path(UNREF_SOURCE_DIR) / "examples/convert.cmd";
}

// Puts UNREF.exe and convert.cmd in `s`.
void put_convert_cmd(const scratch& s) {
  fs::copy_file(harness::exe(), s / "UNREF.exe");
  fs::copy_file(shipped_convert_cmd(), s / "convert.cmd");
}

// Runs `lines` in cmd, in `s`, as a batch file holding them: each is taken
// as cmd takes a line a user wrote (quotes, & and ^ included, %% for a per
// cent sign), which a command line made by Wine from separate arguments
// can't give. What cmd writes to either stream comes back, as a console
// would show both; a run that hangs is stopped.
harness::outcome run_cmd(const scratch& s, const std::vector<std::string>& lines) {
  std::string batch;
  for (const auto& l : lines) batch += "@" + l + "\r\n";
  s.write("run.cmd", batch);
  return harness::shell("cd '" + s.dir().string() + "' && LC_ALL=C.UTF-8 WINEDEBUG=-all " +
                        "timeout -k 5 120 " + harness::wine_command() +
                        " cmd /c run.cmd </dev/null 2>&1");
}

// Runs convert.cmd in `s` with `args`, written as on cmd's command line.
harness::outcome convert_cmd(const scratch& s, const std::string& args) {
  return run_cmd(s, {"convert.cmd " + args});
}

// The names that convert.cmd reports as failed, in order.
std::vector<std::string> failures(const std::string& said) {
  const std::regex failed("convert\\.cmd: failed: \"([^\"]*)\"");
  std::vector<std::string> names;
  for (std::sregex_iterator it(said.begin(), said.end(), failed), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

// convert.cmd converts a folder into another, names that hold spaces, !,
// & and per cent signs among them, and names each file that fails without
// stopping: "z.txt" fails, as a folder of that name stands where its
// destination would go.
TEST(Batch, ConvertCmdConvertsAFolder) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  scratch s;
  fs::create_directory(s / "in");
  const std::string text = "a&#139;b &amp;#155;\r\n";
  const std::vector<std::string> names = {"a b.txt", "bang!.txt", "amp&.txt", "pct%x%.txt",
                                          "caret^(1).txt"};
  for (const auto& n : names) s.write("in/" + n, text + n);
  s.write("in/z.txt", text);
  fs::create_directories(s / "out dir" / "z.txt");
  put_convert_cmd(s);
  const auto [status, said] = convert_cmd(s, "in \"out dir\"");
  EXPECT_EQ(status, 1) << said;
  EXPECT_EQ(failures(said), std::vector<std::string>{"z.txt"}) << said;
  for (const auto& n : names) EXPECT_EQ(s.read("out dir/" + n), restore_whole(text + n)) << n;
}

// Each file is converted as itself, under the name Windows would rewrite
// in a plain path: a trailing dot or space dropped (t.html. would be
// t.html, which is converted too), a device's name (nul, aux, con, com1,
// with any extension) taken for the device, where UNREF would write
// nothing or wait for ever. Hidden and system files are left out; Wine
// makes a Unix dotfile hidden.
TEST(Batch, ConvertCmdConvertsEachFileAsItself) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  scratch s;
  fs::create_directory(s / "in");
  const std::vector<std::string> names = {"t.html",   "t.html.", "t.html ", "nul.html",
                                          "aux.html", "con",     "com1.txt"};
  for (const auto& n : names) s.write("in/" + n, "&#155;" + n + "\r\n");
  for (const std::string n : {".dotfile", "hidden.txt", "system.txt"}) s.write("in/" + n, "x");
  put_convert_cmd(s);
  const auto made = run_cmd(s, {"attrib +h in\\hidden.txt", "attrib +s in\\system.txt",
                                "attrib in\\hidden.txt", "attrib in\\system.txt"});
  ASSERT_TRUE(std::regex_search(made.output, std::regex("A  +H .*hidden\\.txt"))) << made.output;
  ASSERT_TRUE(std::regex_search(made.output, std::regex("AS .*system\\.txt"))) << made.output;
  const auto [status, said] = convert_cmd(s, "in out");
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  for (const auto& n : names) {
    ASSERT_TRUE(s.exists("out/" + n)) << "no " << n << "\n" << said;
    EXPECT_EQ(s.read("out/" + n), "\x9B" + n + "\r\n") << n;
  }
  for (const std::string n : {".dotfile", "hidden.txt", "system.txt"})
    EXPECT_FALSE(s.exists("out/" + n)) << n;
}

// The folders are used by their full paths, which Windows makes from any
// spelling: a source spelled with / (where Wine's pushd went nowhere, and
// the current folder was converted), with a trailing backslash, or in
// its extended form converts that folder alone, into a destination that
// may be new in its extended form too. A wrong call, a source that isn't
// a folder, or a destination that can't be made stops it with its own
// line alone and status 2 before anything is made.
TEST(Batch, ConvertCmdUsesTheFoldersItIsGiven) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  const std::string usage = "usage: convert.cmd SOURCE-FOLDER DESTINATION-FOLDER";
  const struct {
    std::string args;
    int status;
    std::string said;  // the one line, or for status 0 the destination
  } cases[] = {
      {"in/pages out", 0, "out"},
      {R"("in\pages\" out)", 0, "out"},
      {R"(\\?\%CD%\in\pages out)", 0, "out"},  // cmd expands %CD%
      {R"(in\pages \\?\%CD%\new\deeper)", 0, "new/deeper"},
      {"missing out", 2, "convert.cmd: no such folder: \"missing\""},
      {"a-file out", 2, "convert.cmd: no such folder: \"a-file\""},
      {"in/pages a-file", 2, "convert.cmd: can't make the folder: \"a-file\""},
      {"in/pages a-file/out", 2, "convert.cmd: can't make the folder: \"a-file/out\""},
      // Wine's cmd drops a per cent sign from an argument, %% too, and so
      // looks for "pq": the README says so.
      {R"("p%%q" out)", 2, "convert.cmd: no such folder: \"pq\""},
      {"in/pages", 2, usage},
      {"in/pages out extra", 2, usage},
      {R"(in/pages out "")", 2, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    scratch s;
    fs::create_directories(s / "in" / "pages");
    fs::create_directories(s / "p%q");
    s.write("in/pages/p.txt", "a&#139;\r\n");
    s.write("p%q/p.txt", "a&#139;\r\n");
    s.write("here.txt", "the current folder's &#155;\r\n");
    s.write("a-file", "kept\n");
    put_convert_cmd(s);
    const auto [status, said] = convert_cmd(s, c.args);
    EXPECT_EQ(status, c.status) << said;
    if (c.status == 0) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(s.exists(c.said + "/p.txt") && s.read(c.said + "/p.txt") == "a\x8B\r\n");
      EXPECT_FALSE(s.exists(c.said + "/here.txt")) << "the current folder was converted";
    } else {
      EXPECT_EQ(said, message(c.said + "\n"));
      EXPECT_FALSE(s.exists("out")) << "a folder was made";
      EXPECT_EQ(s.read("a-file"), "kept\n");
    }
  }
}

// A folder whose path is too long for cmd to make it full (Wine's cmd,
// past 260 characters, which says "File name is too long." on standard
// error) can't be used: status 2, with the script's own line, and no file
// written anywhere, neither in the folder nor at the drive's root, where
// an empty path would lead.
TEST(Batch, ConvertCmdStopsAtAPathTooLongForCmd) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  scratch s;
  const std::string part(120, 'l');
  const std::string deep = part + "/" + part + "/" + part;
  fs::create_directories(s / "in");
  fs::create_directories(s / deep);
  const std::string name = s.dir().filename().string() + ".txt";  // unique at the root too
  s.write("in/" + name, "a&#139;\r\n");
  s.write(deep + "/" + name, "a&#139;\r\n");
  put_convert_cmd(s);
  const struct {
    std::string args;
    std::string said;
  } cases[] = {
      {"in " + deep + "/out", "convert.cmd: can't make the folder: \"" + deep + "/out\""},
      {deep + " out", "convert.cmd: no such folder: \"" + deep + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 20));
    const auto [status, said] = convert_cmd(s, c.args);
    EXPECT_EQ(status, 2) << said;
    const std::string line = message(c.said + "\n");
    EXPECT_TRUE(said.size() >= line.size() && said.substr(said.size() - line.size()) == line)
        << said;
    EXPECT_FALSE(s.exists(deep + "/out") || s.exists("out")) << "a folder was made";
    EXPECT_FALSE(fs::exists(fs::path("/") / name)) << "written at the root";
    fs::remove(fs::path("/") / name);
  }
}

// The marks that planted programs left as they ran, anywhere in `s`: a
// batch file's made by its own line, a program's by the stand-in.
std::vector<std::string> marks(const scratch& s) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(s.dir()))
    if (e.path().extension() == ".ran")
      found.push_back(e.path().lexically_relative(s.dir()).string());
  return found;
}

// A batch file that leaves its mark beside itself when it runs.
const std::string planted_batch = "@echo ran>\"%~f0.ran\"\r\n";

// UNREF.exe is found before the source folder is entered, and run by its
// full path: an UNREF.bat among the files converted is converted, never
// run (cmd, looking for a bare UNREF, finds the current folder's first),
// and so is an UNREF.exe in the current folder, which an empty or
// relative folder on the PATH would lead to, and one later on the PATH
// than the first that holds it. Only a file is taken: a folder named
// UNREF.exe beside convert.cmd or early on the PATH is passed over.
// Found nowhere, convert.cmd says so before it makes anything.
TEST(Batch, ConvertCmdRunsOnlyUNREFexe) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
#ifndef UNREF_CRASH_STAND_IN
  GTEST_SKIP() << "no stand-in for a planted UNREF.exe: it needs x86_64-w64-mingw32-g++";
#else
  const std::string on_path = R"(set "PATH=%CD%\bin;%PATH%")";
  const std::string not_found =
      "convert.cmd: UNREF.exe not found, neither beside convert.cmd nor on the PATH";
  const struct {
    std::vector<std::string> lines;
    std::string folder;  // a folder named UNREF.exe, where there is one
    int status;
    std::string said;
  } cases[] = {
      {{on_path, R"(other\convert.cmd hj out)"}, "", 0, ""},
      {{on_path, "cd hj", R"(..\other\convert.cmd . ..\out)"}, "", 0, ""},
      {{R"(set "PATH=;.;%CD%\bin;%PATH%")", R"(other\convert.cmd hj out)"}, "", 0, ""},
      {{R"(set "PATH=%CD%\bin;%CD%\later;%PATH%")", R"(other\convert.cmd hj out)"}, "", 0, ""},
      {{on_path, R"(other\convert.cmd hj out)"}, "other/UNREF.exe", 0, ""},
      {{R"(set "PATH=%CD%\early;%CD%\bin;%PATH%")", R"(other\convert.cmd hj out)"},
       "early/UNREF.exe",
       0,
       ""},
      {{R"(other\convert.cmd hj out)"}, "", 2, not_found},
      {{R"(other\convert.cmd hj out)"}, "other/UNREF.exe", 2, not_found},
  };
  for (const auto& c : cases) {
    std::string trace = c.folder;
    for (const auto& l : c.lines) trace += " & " + l;
    SCOPED_TRACE(trace);
    scratch s;
    fs::create_directories(s / "other");
    fs::copy_file(shipped_convert_cmd(), s / "other" / "convert.cmd");
    fs::create_directories(s / "bin");
    fs::copy_file(harness::exe(), s / "bin" / "UNREF.exe");
    fs::copy_file(UNREF_CRASH_STAND_IN, s / "UNREF.exe");
    fs::create_directories(s / "later");
    fs::copy_file(UNREF_CRASH_STAND_IN, s / "later" / "UNREF.exe");
    if (!c.folder.empty()) fs::create_directories(s / c.folder);
    fs::create_directories(s / "hj");
    const std::string hijack = "@echo HIJACKED: %*\r\n@exit /b 0\r\n";
    s.write("hj/UNREF.bat", hijack);
    s.write("hj/a.html", "a&#139;\r\n");
    const auto [status, said] = run_cmd(s, c.lines);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_EQ(marks(s), std::vector<std::string>{}) << "a planted UNREF.exe ran";
    if (c.status == 0) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(s.exists("out/a.html") && s.read("out/a.html") == "a\x8B\r\n");
      EXPECT_TRUE(s.exists("out/UNREF.bat") && s.read("out/UNREF.bat") == hijack);
    } else {
      EXPECT_EQ(said, message(c.said + "\n"));
      EXPECT_FALSE(s.exists("out")) << "a folder was made";
    }
  }
#endif
}

// convert.cmd runs Windows' own chcp by its full path: a chcp.bat,
// chcp.cmd or chcp.com in the folder converted or in the current one is
// converted, or left alone, but never run in its place (cmd looks for a
// bare name in the current folder first).
TEST(Batch, ConvertCmdRunsOnlyWindowsChcp) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
#ifndef UNREF_CRASH_STAND_IN
  GTEST_SKIP() << "no stand-in for a planted chcp.com: it needs x86_64-w64-mingw32-g++";
#else
  const struct {
    std::string planted;
    std::vector<std::string> lines;
  } wheres[] = {
      {"pages/", {"cd pages", R"(call ..\tool\convert.cmd . ..\out)"}},
      {"", {R"(call tool\convert.cmd pages out)"}},
  };
  for (const auto& w : wheres) {
    for (const std::string name : {"chcp.bat", "chcp.cmd", "chcp.com"}) {
      SCOPED_TRACE(w.planted + name);
      scratch s;
      fs::create_directories(s / "tool");
      put_convert_cmd(s);
      fs::rename(s / "convert.cmd", s / "tool" / "convert.cmd");
      fs::rename(s / "UNREF.exe", s / "tool" / "UNREF.exe");
      fs::create_directories(s / "pages");
      s.write("pages/a.txt", "a&#139;\r\n");
      if (name == "chcp.com")
        fs::copy_file(UNREF_CRASH_STAND_IN, s / (w.planted + name));
      else
        s.write(w.planted + name, planted_batch);
      const auto [status, said] = run_cmd(s, w.lines);
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(said, "");
      EXPECT_EQ(marks(s), std::vector<std::string>{}) << "the planted " << name << " ran";
      EXPECT_TRUE(s.exists("out/a.txt") && s.read("out/a.txt") == "a\x8B\r\n");
    }
  }
#endif
}

// cmd reads a batch file as it runs it, so a convert.cmd among the files
// converted into convert.cmd's own folder would run there. A destination
// that holds convert.cmd or the UNREF.exe found, however it is spelled,
// is refused with status 2 and nothing written.
TEST(Batch, ConvertCmdRefusesItsOwnFolderAsTheDestination) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
  const std::string holds = "convert.cmd: the destination holds convert.cmd or UNREF.exe: ";
  const std::string on_path = R"(set "PATH=%CD%\bin;%PATH%")";
  const struct {
    std::vector<std::string> lines;
    std::string said;
  } cases[] = {
      {{R"(tool\convert.cmd pages tool)"}, holds + "\"tool\""},
      {{"cd tool", R"(convert.cmd ..\pages .)"}, holds + "\".\""},
      {{"cd tool", R"(convert.cmd ..\pages ..\TOOL\)"}, holds + R"("..\TOOL\")"},
      {{"cd tool", R"(convert.cmd ..\pages \\?\%CD%)"}, holds + R"("\\?\Z:<scratch>\tool")"},
      {{on_path, R"(other\convert.cmd pages other)"}, holds + "\"other\""},
      {{on_path, R"(other\convert.cmd pages bin)"}, holds + "\"bin\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    scratch s;
    fs::create_directories(s / "tool");
    put_convert_cmd(s);
    fs::rename(s / "convert.cmd", s / "tool" / "convert.cmd");
    fs::rename(s / "UNREF.exe", s / "tool" / "UNREF.exe");
    fs::create_directories(s / "other");
    fs::copy_file(s / "tool" / "convert.cmd", s / "other" / "convert.cmd");
    fs::create_directories(s / "bin");
    fs::copy_file(harness::exe(), s / "bin" / "UNREF.exe");
    fs::create_directories(s / "pages");
    s.write("pages/a.txt", "a&#139;\r\n");
    s.write("pages/convert.cmd", planted_batch);
    s.write("pages/UNREF.exe", "not a program");
    const std::string script = s.read("tool/convert.cmd");
    const auto [status, said] = run_cmd(s, c.lines);
    EXPECT_EQ(status, 2) << said;
    std::string windows_dir = s.dir().string();
    std::replace(windows_dir.begin(), windows_dir.end(), '/', '\\');
    EXPECT_EQ(said,
              message(std::regex_replace(c.said, std::regex("<scratch>"), windows_dir) + "\n"));
    EXPECT_EQ(marks(s), std::vector<std::string>{}) << "the planted convert.cmd ran";
    EXPECT_EQ(s.read("tool/convert.cmd"), script);
    EXPECT_EQ(s.read("other/convert.cmd"), script);
    EXPECT_EQ(s.read("bin/UNREF.exe"), s.read("tool/UNREF.exe"));
    for (const std::string d : {"tool", "other", "bin"}) EXPECT_FALSE(s.exists(d + "/a.txt")) << d;
  }
}

// A status that is negative as a signed number, as Windows gives a
// program stopped by Ctrl-C or a crash, is a failure, as any but 0 is.
TEST(Batch, ConvertCmdTakesANegativeStatusForAFailure) {
  if (!harness::windows()) GTEST_SKIP() << "a Windows batch file";
#ifndef UNREF_CRASH_STAND_IN
  GTEST_SKIP() << "no stand-in for UNREF.exe: it needs x86_64-w64-mingw32-g++";
#else
  scratch s;
  fs::create_directory(s / "in");
  s.write("in/a.txt", "a");
  s.write("in/b.txt", "b");
  fs::copy_file(shipped_convert_cmd(), s / "convert.cmd");
  fs::copy_file(UNREF_CRASH_STAND_IN, s / "UNREF.exe");
  const auto [status, said] = convert_cmd(s, "in out");
  EXPECT_EQ(status, 1) << said;
  EXPECT_EQ(failures(said), (std::vector<std::string>{"a.txt", "b.txt"})) << said;
#endif
}

// convert.cmd's own lines are UTF-8 in a file, as UNREF's are: in a
// console, whose code page it switches for the run, and sets back.
TEST(Batch, ConvertCmdWritesItsLinesInUTF8) {
  SKIP_WITHOUT_CONSOLE();
  scratch s;
  fs::create_directory(s / "in");
  s.write("in/\xCE\xA9\xCE\xA8.txt", "a");  // ΩΨ.txt
  fs::create_directories(s / "out" / "\xCE\xA9\xCE\xA8.txt");
  put_convert_cmd(s);
  s.write("run.cmd",
          "@chcp 850 >nul\r\n@call convert.cmd in out >said.txt\r\n@chcp >>said.txt\r\n");
  const auto shown = harness::shell(
      "cd '" + s.dir().string() + "' && LC_ALL=C.UTF-8 WINEDEBUG=-all timeout -k 5 120 script " +
      "-qec \"" + harness::wine_command() + " cmd /c run.cmd\" /dev/null </dev/null");
  ASSERT_TRUE(s.exists("said.txt")) << shown.output;
  const std::string said = s.read("said.txt");
  EXPECT_EQ(failures(said), std::vector<std::string>{"\xCE\xA9\xCE\xA8.txt"}) << said;
  EXPECT_NE(said.find(": 850"), std::string::npos) << "the code page was not set back:\n" << said;
}

}  // namespace
