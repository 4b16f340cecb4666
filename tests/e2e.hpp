// What the end-to-end tests share: running the program on fixtures, the
// skips that depend on the platform, and inputs of every line length.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"
#include "strace.hpp"

namespace e2e {

namespace fs = std::filesystem;
using harness::message;
using harness::reap;
using harness::run;
using harness::scratch;
using harness::spawn;

inline const std::string open_failed = "UNREF: can't open[";

constexpr std::size_t block = std::size_t{64} * 1024;  // the program's read and write block

// Copies `input` through the program and returns the destination's bytes.
inline std::string convert(const std::string& input) {
  scratch s;
  s.write("in.txt", input);
  const auto r = run(s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  return s.exists("out.txt") ? s.read("out.txt") : "<no destination>";
}

// Copies `src` to `dest` in `s` and expects the destination to be refused:
// status 3, the destination named as given, and the source as it was.
inline void expect_destination_refused(const scratch& s, const std::string& src,
                                       const std::string& dest) {
  const std::string before = s.read(src);
  const auto r = run(s.dir(), {src, dest});
  EXPECT_EQ(r.status, 3) << dest;
  EXPECT_EQ(r.output, message(open_failed + dest + "]\n")) << dest;
  EXPECT_EQ(s.read(src), before) << dest;
}

// Lines of every length: short ones, ones longer than a chunk, and a few
// longer than a whole block, with references here and there.
inline std::string mixed_lines(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::size_t len = i % 97 == 0 ? 70000 : i % 7 == 0 ? 2500 : 20 + i % 60;
    for (const std::size_t start = out.size(); out.size() - start < len;)
      out += (out.size() - start) % 300 < 5 ? "&#139;" : "plain";
    out += i % 5 == 0 ? "&amp;#155;\r\n" : "\n";
  }
  return out;
}

// Copies `src` to `dst` with a system call made to fail; a failure of the
// test when the program makes no such call.
inline harness::outcome run_failing(const scratch& s, const harness::fault& f,
                                    const std::string& src = "in.txt",
                                    const std::string& dst = "out.txt",
                                    const std::function<void()>& reset = nullptr) {
  const auto r = harness::run_with_fault(s, f, src, dst, reset);
  if (!r) ADD_FAILURE() << "no " << f.syscall << " number " << f.n << " on " << f.file;
  return r.value_or(harness::outcome{-2, ""});
}

// A child that exchanges two names of `s` (RENAME_EXCHANGE) as fast as
// it can, for a run that races it; reaped when this goes. Not started
// where the file system can't exchange two names.
class name_swapper {
 public:
  name_swapper(const scratch& s, const char* a, const char* b) {
    const int dir = ::open(s.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    if (renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0) {
      pid_ = fork();
      if (pid_ == 0) {
        for (;;) renameat2(dir, a, dir, b, RENAME_EXCHANGE);
      }
    }
    ::close(dir);
  }
  name_swapper(const name_swapper&) = delete;
  name_swapper(name_swapper&&) = delete;
  name_swapper& operator=(const name_swapper&) = delete;
  name_swapper& operator=(name_swapper&&) = delete;
  ~name_swapper() {
    if (pid_ > 0) reap(pid_);
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Exchanges the names `a` and `b` of `s` (RENAME_EXCHANGE); false where
// the file system can't.
inline bool exchange(const scratch& s, const char* a, const char* b) {
  return renameat2(AT_FDCWD, (s / a).c_str(), AT_FDCWD, (s / b).c_str(), RENAME_EXCHANGE) == 0;
}

// The calls that name the path `name`, as strace writes them: a look
// through it that follows links, a look at its last name itself, and its
// open.
struct calls_naming {
  std::string name;
  [[nodiscard]] std::string following() const {
    return R"(^(stat|stat64|newfstatat|fstatat64|statx)\((\w+, )?")" + name +
           R"(", (?!.*AT_SYMLINK_NOFOLLOW))";
  }
  [[nodiscard]] std::string not_following() const {
    return R"(^(lstat\w*\(")" + name + R"(", |\w*stat\w*\(\w+, ")" + name +
           R"(", .*AT_SYMLINK_NOFOLLOW))";
  }
  [[nodiscard]] std::string opening() const { return R"(^open\w*\((\w+, )?")" + name + "\", "; }
};

// Runs the program with `args` in `s`, behind the shell `script` where
// one is given, stopped right after its first call that `pattern` finds
// (calls_naming), and exchanges the names `a` and `b` there; `lay_out`
// makes the files before each run. A failure of the test where no run
// could be stopped there.
inline harness::outcome run_swapped_after(const scratch& s, const std::string& script,
                                          const std::vector<std::string>& args,
                                          const std::string& pattern, const char* a, const char* b,
                                          const std::function<void()>& lay_out) {
  const auto r = harness::run_stopped_after(s, args, pattern, script, lay_out, [&s, a, b] {
    EXPECT_TRUE(exchange(s, a, b)) << a << " and " << b << " were not exchanged";
  });
  if (!r)
    ADD_FAILURE() << "no run could be stopped right after a call that " << pattern << " finds";
  return r.value_or(harness::outcome{-2, ""});
}

// Runs the program with `args` inside a shell `script`, in which "$0" "$@"
// is the program with its arguments (behind its emulator, if any).
// Makes links c1 to `target`, c2 to c1, and so on to c60 in `s`, and
// returns the longest chain the kernel still resolves: c<that> leads to
// `target`, c<that + 1> is one link too many.
inline int link_chain(const scratch& s, const std::string& target) {
  std::string last = target;
  int longest = 0;
  for (int n = 1; n <= 60; ++n) {
    const std::string name = "c" + std::to_string(n);
    fs::create_symlink(last, s / name);
    last = name;
    struct stat st {};
    if (stat((s / name).c_str(), &st) == 0) longest = n;
  }
  EXPECT_GT(longest, 0) << "no chain of links to " << target << " resolves";
  EXPECT_LT(longest, 60) << "the kernel followed 60 links to " << target;
  return longest;
}

inline harness::outcome in_shell(const scratch& s, const std::string& script,
                                 const std::vector<std::string>& args) {
  harness::options how;
  how.wrap = {"sh", "-c", script};
  return harness::run_with(how, s.dir(), args);
}

}  // namespace e2e

// Macros, as a skip must return from the test's own body.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_ON_WINDOWS() \
  if (harness::windows()) GTEST_SKIP() << "Linux's: FIFOs, devices, descriptors, signals, strace"

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_STRACE()                                                        \
  SKIP_ON_WINDOWS();                                                                 \
  if (!harness::strace_works()) {                                                    \
    GTEST_SKIP() << "strace is missing or can't trace here; apt-get install strace"; \
  }

// Root's alone: loop devices, mounts, namespaces. Tested first, so that a
// user's run says so, not what a tool off the user's PATH (/sbin) lacks.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_UNLESS_ROOT(what) \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, " what

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_CONSOLE()                                    \
  if (!harness::windows()) GTEST_SKIP() << "the Windows console"; \
  if (std::system("command -v script >/dev/null 2>&1") != 0) {    \
    GTEST_SKIP() << "needs script(1)";                            \
  }
