// Pipes, FIFOs, devices and the standard streams: /dev/stdin, /dev/stdout
// and the other names of a given descriptor are that stream where it
// stands, never reopened from the start of its file nor emptied; a reader
// that goes is a failed write; NUL, CON and a Windows named pipe take the
// output as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

const std::string page = "line one &#139;\nline two &#155;\n";

TEST(StandardStreams, OutputBetweenOtherOutput) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("page.html", page);
  const auto r = in_shell(s, R"({ echo HEADER; "$0" "$@"; echo FOOTER; } > g.txt)",
                          {"page.html", "/dev/stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("g.txt"), "HEADER\n" + restore_whole(page) + "FOOTER\n");
}

TEST(StandardStreams, AppendedOutput) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("a.html", "a&#139;\n");
  s.write("b.html", "b&amp;#155;\n");
  s.write("all", "kept\n");
  for (const char* src : {"a.html", "b.html"})
    EXPECT_EQ(in_shell(s, R"("$0" "$@" >> all)", {src, "/dev/stdout"}).status, 0) << src;
  EXPECT_EQ(s.read("all"), "kept\na\x8B\nb\x9B\n");
}

// Any name that the kernel resolves through /proc/PID/fd/N of the program
// itself is that descriptor: other spellings, a symbolic link to one, the
// thread's and the process's own folders, a relative path. Each appends
// to a log, keeping what was there.
TEST(StandardStreams, EverySpellingOfStandardOutput) {
  SKIP_ON_WINDOWS();
  const struct {
    const char* script;
    std::string name;
  } cases[] = {
      {R"("$0" "$@" >> log)", "/dev/./stdout"},
      {R"("$0" "$@" >> log)", "//dev/stdout"},
      {R"("$0" "$@" >> log)", "/dev//stdout"},
      {R"("$0" "$@" >> log)", "/dev/fd/./1"},
      {R"("$0" "$@" >> log)", "/proc/thread-self/fd/1"},
      {R"("$0" "$@" >> log)", "out.log"},  // a link to /dev/stdout
      {R"(cd a/b && "$0" "$@" >> ../../log)", "(../ up to / from a/b, then dev/stdout)"},
      // The shell's number is the program's after the exec; the name goes
      // last, after the program (behind its emulator, if any) and the source.
      {R"(exec "$0" "$@" "/proc/$$/fd/1" >> log)", "(the process's own number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch s;
    s.write("a.html", "a&#139;\n");
    s.write("log", "LOG LINE 1\n");
    fs::create_directories(s / "a" / "b");
    fs::create_symlink("/dev/stdout", s / "out.log");
    std::string name = c.name;
    std::string src = "a.html";
    if (name.starts_with("(../")) {
      const fs::path from = fs::canonical(s / "a" / "b").relative_path();
      const auto depth = std::distance(from.begin(), from.end());
      name.clear();
      for (auto up = depth; up > 0; --up) name += "../";
      name += "dev/stdout";
      src = "../../a.html";
    }
    const bool named_by_script = name.starts_with("(the");
    const auto r = in_shell(
        s, c.script,
        named_by_script ? std::vector<std::string>{src} : std::vector<std::string>{src, name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.read("log"), "LOG LINE 1\na\x8B\n");
  }
}

// The names above past any limit but the kernel's own: a working folder
// longer than PATH_MAX, a path whose folders, resolved, are longer than
// that, and two links of some 4,000 bytes each, the first's text
// followed by the rest of the name. Each appends to the log.
TEST(StandardStreams, LongNamesOfStandardOutput) {
  SKIP_ON_WINDOWS();
  const std::string part(240, 'd');
  const auto dots = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "./";
    return s;
  };
  fs::path below = "in";  // some 2,200 bytes of folders under in/
  for (int i = 0; i < 9; ++i) below /= part;
  const struct {
    const char* what;
    const char* script;
    std::string name;
  } cases[] = {
      {"a working folder longer than PATH_MAX",
       R"(top=$PWD; d=$(printf '%0240d' 0); i=0
          while [ $i -lt 20 ]; do mkdir "$d" && cd -P "$d" || exit 99; i=$((i + 1)); done
          ln -s /dev/stdout out.log && "$0" "$@" out.log >> "$top/log"; st=$?
          cd "$top" && rm -rf "$d"; exit $st)",
       ""},  // named by the script, after the program (behind its emulator, if any)
      {"folders longer than PATH_MAX once resolved", R"("$0" "$@" >> log)",
       (below / "out.log").string()},
      {"two links of 4,000 bytes, then the rest of the name", R"("$0" "$@" >> log)",
       "l1/" + dots(100) + "stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch s;
    s.write("a.html", "a&#139;\n");
    s.write("log", "LOGDATA\n");
    // in/ is a link to a folder whose own path is some 2,000 bytes long.
    fs::path deep = s.dir();
    for (int i = 0; i < 8; ++i) deep /= part;
    fs::create_directories(deep);
    fs::create_symlink(deep, s / "in");
    fs::create_directories(s / below);
    fs::create_symlink("/dev/stdout", s / below / "out.log");
    fs::create_symlink("/dev/" + dots(2040), s / "l2");
    fs::create_symlink("l2/" + dots(2040), s / "l1");
    const std::string src = (s / "a.html").string();
    const auto r = in_shell(
        s, c.script,
        c.name.empty() ? std::vector<std::string>{src} : std::vector<std::string>{src, c.name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.read("log"), "LOGDATA\na\x8B\n");
    fs::remove_all(s / "in" / part);  // by a path under PATH_MAX, through the link
  }
}

// A name that the kernel won't resolve, as it follows more links than it
// allows, can't be opened: standard output through the longest chain of
// links that the kernel follows is written where it stands, and through
// one more link refused with nothing changed.
TEST(StandardStreams, AsManyLinksAsTheKernelFollows) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("a.html", "a&#139;\n");
  const int longest = link_chain(s, "/dev/stdout");
  ASSERT_TRUE(longest > 0 && longest < 60);
  for (const int n : {longest, longest + 1}) {
    SCOPED_TRACE(std::to_string(n) + " links before /dev/stdout");
    s.write("log", "LOGDATA\n");
    const std::string name = "c" + std::to_string(n);
    const auto r = in_shell(s, R"("$0" "$@" >> log)", {"a.html", name});
    const bool resolved = n == longest;
    EXPECT_EQ(r.status, resolved ? 0 : 3);
    EXPECT_EQ(s.read("log"),
              resolved ? "LOGDATA\na\x8B\n" : "LOGDATA\nUNREF: can't open[" + name + "]\n");
  }
}

// Another process swaps a link to /dev/stdout with a file, as fast as it
// can. Whatever the name is when UNREF looks and opens, the log is never
// opened anew nor emptied: the output is appended to it, or the other
// file is written, or the name is refused. Which of them happens is the
// race's; the test below makes each window happen.
TEST(StandardStreams, LinkToStandardOutputSwappedDuringTheRun) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("a.html", "a&#139;\n");
  s.write("other", "another file\n");
  fs::create_symlink("/dev/stdout", s / "out.log");
  int runs = 0;
  int appended = 0;
  int elsewhere = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  {
    const name_swapper swapping(s, "out.log", "other");
    if (!swapping.started()) GTEST_SKIP() << "this file system can't exchange two names";
    while (std::chrono::steady_clock::now() < deadline) {
      s.write("log", "LOGDATA\n");
      const auto r = in_shell(s, R"("$0" "$@" >> log)", {"a.html", "out.log"});
      ++runs;
      const std::string log = s.read("log");
      appended += r.status == 0 && log == "LOGDATA\na\x8B\n" ? 1 : 0;
      elsewhere += r.status == 0 && log == "LOGDATA\n" ? 1 : 0;
      refused += r.status == 3 && log == "LOGDATA\nUNREF: can't open[out.log]\n" ? 1 : 0;
      if (!log.starts_with("LOGDATA\n")) ADD_FAILURE() << "run " << runs << ": the log was emptied";
    }
  }
  EXPECT_EQ(appended + elsewhere + refused, runs)
      << appended << " appended, " << elsewhere << " elsewhere, " << refused << " refused";
}

// Each window that the race above may hit, made to happen: the program
// stopped right after a call that names the destination, and the name
// swapped there between a link to /dev/stdout and another file. The log
// is never opened anew nor emptied: a name looked at as a file and
// opened as a link, or looked at as a link and read as a file, is
// refused; a file opened and then swapped is written.
TEST(StandardStreams, LinkToStandardOutputSwappedInEachWindow) {
  SKIP_WITHOUT_STRACE();
  const std::string refused = "LOGDATA\nUNREF: can't open[out.log]\n";
  const calls_naming out{"out.log"};
  const struct {
    const char* window;
    bool link_first;    // out.log is the link before the swap, else the other file
    std::string after;  // the call after which out.log is swapped
    int status;
    std::string log;
    std::string other;  // what the other file holds after the run
  } cases[] = {
      {"a file looked at, not yet opened", false, out.not_following(), 3, refused,
       "another file\n"},
      {"a link looked at, its text not yet read", true, out.not_following(), 3, refused,
       "another file\n"},
      {"a file opened, not yet compared nor emptied", false, out.opening(), 0, "LOGDATA\n",
       "a\x8B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    scratch s;
    const auto lay_out = [&s, &c] {
      s.write("a.html", "a&#139;\n");
      s.write("log", "LOGDATA\n");
      const char* const file = c.link_first ? "spare" : "out.log";
      const char* const link = c.link_first ? "out.log" : "spare";
      fs::remove(s / file);
      fs::remove(s / link);
      s.write(file, "another file\n");
      fs::create_symlink("/dev/stdout", s / link);
    };
    lay_out();
    if (!exchange(s, "out.log", "spare"))
      GTEST_SKIP() << "this file system can't exchange two names";
    const auto r = run_swapped_after(s, R"("$0" "$@" >> log)", {"a.html", "out.log"}, c.after,
                                     "out.log", "spare", lay_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(s.read("log"), c.log);
    EXPECT_EQ(fs::is_symlink(s / "out.log"), !c.link_first) << "the names were not exchanged";
    EXPECT_EQ(s.read(c.link_first ? "out.log" : "spare"), c.other);
  }
}

// Standard output through any proc file system that shows this process:
// another PID namespace's view of /proc, whose numbers aren't the
// program's own, a second mount of proc, and a link to a name through
// it. Each appends to the log. They need root (unshare), and run alone.
TEST(StandardStreams, OutputThroughAnyViewOfProc) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to make PID and mount namespaces (unshare)");
  if (std::system("unshare -p -f -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no namespaces can be made here: unshare -p -f -m failed";
  const struct {
    const char* script;
    const char* name;
  } cases[] = {
      {R"(unshare -p -f sh -c '"$0" "$@" >> log' "$0" "$@")", "/dev/./stdout"},
      {R"(unshare -p -f sh -c '"$0" "$@" >> log' "$0" "$@")", "out.log"},
      {R"(unshare -m sh -c 'mount -t proc proc p2 && exec "$0" "$@" >> log' "$0" "$@")",
       "p2/self/fd/1"},
      {R"(unshare -m sh -c 'mount -t proc proc p2 && exec "$0" "$@" >> log' "$0" "$@")", "p2link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.name);
    scratch s;
    s.write("a.html", "a&#139;\n");
    s.write("log", "LOGDATA\n");
    fs::create_symlink("/dev/stdout", s / "out.log");
    fs::create_directory(s / "p2");
    fs::create_symlink("p2/self/fd/1", s / "p2link");
    const auto r = in_shell(s, c.script, {"a.html", c.name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.read("log"), "LOGDATA\na\x8B\n");
  }
}

// Where /proc is no proc file system, /proc/self/fd/1 is a path like any
// other, whatever its text: a file of that folder, if there is one, or
// nothing to open. Either way the log keeps its bytes. As root (unshare),
// alone; not under a wrapper, which needs a real /proc itself.
TEST(StandardStreams, ProcThatIsNoProcFileSystem) {
  SKIP_ON_WINDOWS();
  if (harness::wrapped()) GTEST_SKIP() << "a wrapper or an emulator reads /proc itself";
  SKIP_UNLESS_ROOT("to make a mount namespace (unshare)");
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here: unshare -m failed";
  for (const bool folders : {true, false}) {
    SCOPED_TRACE(folders ? "with a folder /proc/self/fd" : "with none");
    scratch s;
    s.write("a.html", "a&#139;\n");
    s.write("log", "LOGDATA\n");
    const std::string script =
        std::string(R"(unshare -m sh -c 'mount -t tmpfs none /proc && )") +
        (folders ? "mkdir -p /proc/self/fd && " : "") +
        R"("$0" "$@" >> log; st=$?; cat /proc/self/fd/1 > made 2>/dev/null; exit $st' "$0" "$@")";
    const auto r = in_shell(s, script, {"a.html", "/proc/self/fd/1"});
    EXPECT_EQ(r.status, folders ? 0 : 3);
    EXPECT_EQ(s.read("log"),
              folders ? "LOGDATA\n" : "LOGDATA\nUNREF: can't open[/proc/self/fd/1]\n");
    EXPECT_EQ(s.read("made"), folders ? "a\x8B\n" : "");
  }
}

// Another process's descriptor can't be used where it stands: its name is
// a path like any other, opened anew and emptied.
TEST(StandardStreams, AnotherProcessDescriptorIsAPath) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("a.html", "a&#139;\n");
  s.write("held", "an older text, longer than the new\n");
  const pid_t holder = spawn({"sh", "-c", "exec 5>>held; exec sleep 60"}, s.dir());
  const std::string name = "/proc/" + std::to_string(holder) + "/fd/5";
  for (int i = 0; i < 100 && !fs::is_symlink(name); ++i) usleep(20'000);
  const auto r = run(s.dir(), {"a.html", name});
  reap(holder);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("held"), "a\x8B\n");
}

// The check tells its own descriptor folder by the entry of a file it
// has just made there: that entry said to be missing, while the entry of
// the folder's own descriptor is there, contradicts what the kernel
// showed, and can't be told. A link to /dev/stdout is then refused, and
// the log it appends to is neither opened anew nor emptied.
TEST(StandardStreams, DescriptorFolderThatContradictsItselfRefuses) {
  SKIP_WITHOUT_STRACE();
  if (harness::wrapped()) GTEST_SKIP() << "a wrapper's or an emulator's own calls would fail too";
  scratch s;
  s.write("a.html", "a&#139;\n");
  fs::create_symlink("/dev/stdout", s / "out.log");
  const std::regex entry(R"(^(newfstatat|fstatat64|statx)\(\d+, "\d+",)");
  const auto r = harness::run_failing_chosen(
      s, {"a.html", "out.log"}, R"(exec "$0" "$@" >> log)",
      [&entry](const std::string& line) { return std::regex_search(line, entry); }, "ENOENT",
      [&s] { s.write("log", "LOGDATA\n"); });
  ASSERT_TRUE(r.has_value())
      << "no entry of a descriptor folder examined, or strace failed another";
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(s.read("log"), "LOGDATA\nUNREF: can't open[out.log]\n");
}

// Another process's descriptor is a path also where that process holds
// pipes at every other low number, as this program's own pipes may be
// numbered: only the very pipe made here tells this program's descriptor
// folder, not any pipe at its number.
TEST(StandardStreams, AnotherProcessDescriptorAmongPipesIsAPath) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("a.html", "a&#139;\n");
  s.write("held", "an older text, longer than the new\n");
  constexpr int held = 60;
  const std::string file_path = (s / "held").string();
  const pid_t holder = fork();
  if (holder == 0) {
    int ends[2];
    const int file = ::open(file_path.c_str(), O_WRONLY | O_APPEND);
    if (pipe(ends) != 0 || file < 0 || dup2(file, held) != held) _exit(1);
    for (int fd = 3; fd < held; ++fd)
      if (fd != ends[0]) dup2(ends[0], fd);
    execlp("sleep", "sleep", "60", nullptr);
    _exit(1);
  }
  const std::string proc = "/proc/" + std::to_string(holder);
  const auto command = [&proc] {
    std::ifstream f(proc + "/comm");
    std::string c;
    std::getline(f, c);
    return c;
  };
  for (int i = 0; i < 100 && command() != "sleep"; ++i) usleep(20'000);
  const std::string name = proc + "/fd/" + std::to_string(held);
  const auto r = run(s.dir(), {"a.html", name});
  reap(holder);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(s.read("held"), "a\x8B\n");
}

// A descriptor open with O_PATH is open for neither reading nor writing:
// refused as the source (status 2, no destination made) and as the
// destination (status 3, its file as it was).
TEST(StandardStreams, DescriptorOpenForNoIo) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("in.txt", "a&#139;\n");
  s.write("kept", "kept\n");
  for (const bool as_source : {true, false}) {
    SCOPED_TRACE(as_source ? "as the source" : "as the destination");
    const int fd = ::open((s / (as_source ? "in.txt" : "kept")).c_str(), O_PATH);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 7), 7);
    ::close(fd);
    const auto r = run(s.dir(), as_source ? std::vector<std::string>{"/dev/fd/7", "out.txt"}
                                          : std::vector<std::string>{"in.txt", "/dev/fd/7"});
    ::close(7);
    EXPECT_EQ(r.status, as_source ? 2 : 3);
    EXPECT_EQ(r.output, "UNREF: can't open[/dev/fd/7]\n");
    EXPECT_FALSE(s.exists("out.txt"));
    EXPECT_EQ(s.read("kept"), "kept\n");
  }
}

// Every name of a descriptor reads standard input where a reader before
// the program left it.
TEST(StandardStreams, InputAfterWhatWasRead) {
  SKIP_ON_WINDOWS();
  for (const std::string name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    SCOPED_TRACE(name);
    scratch s;
    s.write("in.txt", "HEADER\nbody &#139;\n");
    const auto r = in_shell(s, R"({ read -r header; "$0" "$@"; } < in.txt)", {name, "out.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.read("out.txt"), "body \x8B\n");
  }
}

// A file size limit reached on standard output leaves the data up to the
// limit; the message, past the limit too, is lost with it.
TEST(StandardStreams, LimitReachedKeepsTheData) {
  SKIP_ON_WINDOWS();
  if (harness::wrapped()) GTEST_SKIP() << "the limit would apply to the wrapper";
  scratch s;
  std::string in;
  while (in.size() < 300'000) in += "a line &#139; of text &amp;#155;\n";
  s.write("big", in);
  const auto r =
      in_shell(s, R"(prlimit --fsize=100000 "$0" "$@" > fs.out)", {"big", "/dev/stdout"});
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(s.read("fs.out") == restore_whole(in).substr(0, 100'000))
      << "the first 100,000 bytes of the result are not what the file holds";
}

TEST(StandardStreams, SocketAsOutput) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("page.html", page);
  harness::options how;
  how.stdout_socket = true;
  const auto r = harness::run_with(how, s.dir(), {"page.html", "/dev/stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, restore_whole(page));
}

TEST(StandardStreams, PipeInPipeOut) {
  SKIP_ON_WINDOWS();
  scratch s;
  const auto r = in_shell(s, R"(printf 'a&#139;\n' | "$0" "$@")", {"/dev/stdin", "/dev/stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "a\x8B\n");
}

// Standard output open on the source is still the source: refused, and
// the refusal's message is written where standard output points, over the
// source's first bytes.
TEST(StandardStreams, SourceAsStandardOutputIsRefused) {
  SKIP_ON_WINDOWS();
  const struct {
    const char* script;
    std::vector<std::string> args;
  } cases[] = {
      {R"("$0" "$@" 1<>src)", {"src", "/dev/stdout"}},
      {R"("$0" "$@" <src 1<>src)", {"/dev/stdin", "/dev/stdout"}},
      {R"("$0" "$@" 3<>src)", {"src", "/dev/fd/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    scratch s;
    const std::string text = "a source longer than the message &#139;\n";
    s.write("src", text);
    const auto r = in_shell(s, c.script, c.args);
    EXPECT_EQ(r.status, 3);
    const std::string message = "UNREF: can't open[" + c.args[1] + "]\n";
    const std::string kept =
        c.args[1] == "/dev/stdout" ? message + text.substr(message.size()) : text;
    EXPECT_EQ(s.read("src"), kept);
  }
}

// A descriptor that isn't open, or not for the way it is used, can't be
// opened: the program's own descriptor of the source (3, where the shell
// left it closed) is open for reading only.
TEST(StandardStreams, DescriptorsThatCantBeUsed) {
  SKIP_ON_WINDOWS();
  const struct {
    const char* script;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {R"("$0" "$@" 7<&-)", {"/dev/fd/7", "out.txt"}, 2},
      {R"("$0" "$@" 7<&-)", {"in.txt", "/dev/fd/7"}, 3},
      {R"("$0" "$@" 7<in.txt)", {"in.txt", "/dev/fd/7"}, 3},
      {R"("$0" "$@" 7>other)", {"/dev/fd/7", "out.txt"}, 2},
      {R"("$0" "$@" 3<&-)", {"in.txt", "/dev/fd/3"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.args[0] + " " + c.args[1]);
    scratch s;
    s.write("in.txt", "a&#139;\n");
    s.write("other", "kept\n");
    const auto r = in_shell(s, c.script, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(s.read("in.txt"), "a&#139;\n");
  }
}

TEST(Pipes, DestinationFifoWhoseReaderLeaves) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("big.txt", std::string(3'000'000, 'a'));
  ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
  // Reads one byte, then closes its end.
  const pid_t reader = spawn({"sh", "-c", "head -c1 \"$0\" >/dev/null", (s / "ff").string()});
  const auto r = harness::run(s.dir(), {"big.txt", "ff"});
  reap(reader);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.output, "UNREF: can't write\n");
}

TEST(Pipes, StandardOutputClosedEarly) {
  SKIP_ON_WINDOWS();
  scratch s;
  s.write("big.txt", std::string(3'000'000, 'a'));
  harness::options how;
  how.stdout_limit = 1;
  const auto r = harness::run_with(how, s.dir(), {"big.txt", "/dev/stdout"});
  EXPECT_EQ(r.status, 5);  // the message itself is lost with the pipe
}

// A FIFO as the source of another file waits for its writer, as any
// reader does.
TEST(Pipes, FifoSourceWaitsForItsWriter) {
  SKIP_ON_WINDOWS();
  scratch s;
  ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
  const pid_t writer =
      spawn({"sh", "-c", R"(sleep 1; printf 'a&#139;\n' > "$0")", (s / "ff").string()});
  const auto r = harness::run(s.dir(), {"ff", "out.txt"});
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("out.txt"), "a\x8B\n");
}

// A named pipe as the destination is opened once, as a client, and gets
// every byte: looking at it first, to see whether it is the source, would
// take the server's one connection.
TEST(Pipes, WindowsNamedPipeAsDestination) {
  if (!harness::windows()) GTEST_SKIP() << "Windows named pipes";
#ifndef UNREF_PIPE_SERVER
  GTEST_SKIP() << "the pipe server was not built: it needs x86_64-w64-mingw32-g++";
#else
  const std::string server = UNREF_PIPE_SERVER;
  scratch s;
  const std::string in = mixed_lines(300'000);
  s.write("in.txt", in);
  const std::string name = "unref-test-" + std::to_string(getpid());
  const pid_t pid = spawn(
      {"timeout", "-k", "5", "120", harness::wine_command(), server, name, "got.bin", "ready"},
      s.dir());
  for (int i = 0; i < 600 && !s.exists("ready"); ++i) usleep(100'000);
  ASSERT_TRUE(s.exists("ready")) << "the pipe server did not start";
  const auto r = harness::run(s.dir(), {"in.txt", R"(\\.\pipe\)" + name});
  int server_status = -1;
  waitpid(pid, &server_status, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(WIFEXITED(server_status) && WEXITSTATUS(server_status) == 0) << server_status;
  const std::string got = s.read("got.bin");
  const std::string want = restore_whole(in);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the pipe's bytes differ from the whole-file result";
#endif
}

// A device takes the output: NUL on Windows, whose full name \\.\NUL must
// stay as it is, /dev/null elsewhere.
TEST(Devices, DeviceAsDestination) {
  scratch s;
  s.write("in.txt", "a&#139;\n");
  const auto r = run(s.dir(), {"in.txt", harness::windows() ? "NUL" : "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

// CON, the console itself, takes the output like any device.
TEST(Devices, ConsoleAsDestination) {
  SKIP_WITHOUT_CONSOLE();
  scratch s;
  s.write("in.txt", "shown_on_the_console&amp;#139;\r\nand_a_second_line\r\n");
  const auto r = harness::run_in_console(s.dir(), {"in.txt", "CON"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("shown_on_the_console"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("and_a_second_line"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("&amp;"), std::string::npos) << r.output;
}

}  // namespace
