// The program against pipes, FIFOs and system calls that fail on purpose.
// These cases need Linux: FIFOs, signals and strace's fault injection.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"

namespace {

namespace fs = std::filesystem;
using harness::scratch;

constexpr std::size_t block = 64 * 1024;  // the program's read and write block

#define SKIP_ON_WINDOWS() \
  if (harness::windows()) GTEST_SKIP() << "FIFOs, signals and strace are Linux's"

// Lines of every length: short ones, ones longer than a chunk, and a few
// longer than a whole block, with references here and there.
std::string mixed_lines(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::size_t len = i % 97 == 0 ? 70000 : i % 7 == 0 ? 2500 : 20 + i % 60;
    for (const std::size_t start = out.size(); out.size() - start < len;)
      out += (out.size() - start) % 300 < 5 ? "&#139;" : "plain";
    out += i % 5 == 0 ? "&amp;#155;\r\n" : "\n";
  }
  return out;
}

// Starts `argv` in the background; the returned pid is waited for by the caller.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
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

// A FIFO read and written at once would wait for itself; devices are fine.
TEST(SameFile, FifoNamedTwiceIsRefused) {
  SKIP_ON_WINDOWS();
  for (const std::string dest : {"ff", "link"}) {
    scratch s;
    ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
    fs::create_hard_link(s / "ff", s / "link");
    const pid_t writer = spawn({"sh", "-c", "printf 'a&#139;\\n' > \"$0\"", (s / "ff").string()});
    const auto r = harness::run(s.dir(), {"ff", dest});
    reap(writer);
    EXPECT_EQ(r.status, 3) << dest;
    EXPECT_EQ(r.output, "UNREF: can't open[" + dest + "]\n");
  }
}

TEST(SameFile, DeviceNamedTwiceIsCopied) {
  SKIP_ON_WINDOWS();
  scratch s;
  const auto r = harness::run(s.dir(), {"/dev/null", "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

// The kernel's own read error: /proc/self/mem opens, then fails to read.
TEST(Failures, KernelReadError) {
  SKIP_ON_WINDOWS();
  scratch s;
  const auto r = harness::run(s.dir(), {"/proc/self/mem", "out.txt"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output, "UNREF: can't read\n");
  EXPECT_EQ(s.read("out.txt"), "");
}

// One system call as strace saw it.
struct call {
  std::string name;
  std::string file;   // "src" or "dst" for a call on one of those, else ""
  std::size_t asked;  // read and write: the byte count asked for
  long result;
};

bool strace_works() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

// strace in front of the program, with LeakSanitizer off: it can't trace a
// process that strace already traces.
harness::options under_strace(const std::vector<std::string>& strace_args) {
  harness::options how;
  how.wrap = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace"};
  how.wrap.insert(how.wrap.end(), strace_args.begin(), strace_args.end());
  return how;
}

// The program's calls on files, from a run under strace. A call is on the
// source or the destination while the descriptor they were opened with is
// open: a sanitizer's runtime may use the same number before or after.
struct trace {
  std::vector<call> calls;
  int src_fd = -1;
  int dst_fd = -1;

  trace(const scratch& s, const std::string& src, const std::string& dst) {
    const auto log = s / "strace.log";
    const auto r = harness::run_with(
        under_strace({"-s", "0", "-o", log.string(), "-e", "trace=openat,read,write,close"}),
        s.dir(), {src, dst});
    EXPECT_EQ(r.status, 0);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) parse(line, src, dst);
  }

  void parse(const std::string& line, const std::string& src, const std::string& dst) {
    const auto open = line.find('(');
    const auto eq = line.rfind(" = ");
    if (open == std::string::npos || eq == std::string::npos) return;
    call c{line.substr(0, open), "", 0, std::strtol(line.c_str() + eq + 3, nullptr, 10)};
    if (c.name == "openat") {
      if (line.find("\"" + src + "\"") != std::string::npos) src_fd = static_cast<int>(c.result);
      if (line.find("\"" + dst + "\"") != std::string::npos) dst_fd = static_cast<int>(c.result);
    } else {
      const int fd = std::atoi(line.c_str() + open + 1);
      c.file = fd == src_fd ? "src" : fd == dst_fd ? "dst" : "";
      const auto comma = line.rfind(", ", eq);
      if (c.name != "close" && comma != std::string::npos)
        c.asked = std::strtoul(line.c_str() + comma + 2, nullptr, 10);
      if (c.name == "close" && fd == src_fd) src_fd = -1;
      if (c.name == "close" && fd == dst_fd) dst_fd = -1;
    }
    calls.push_back(c);
  }

  // Which call of its name (from 1, as strace's when= counts) is the n-th
  // (from 1) on `file`.
  std::optional<std::size_t> nth(const std::string& name, const std::string& file,
                                 std::size_t n) const {
    std::size_t of_name = 0;
    for (const auto& c : calls) {
      if (c.name != name) continue;
      ++of_name;
      if (c.file == file && --n == 0) return of_name;
    }
    return std::nullopt;
  }
};

#define SKIP_WITHOUT_STRACE()                               \
  SKIP_ON_WINDOWS();                                        \
  if (!strace_works())                                      \
  GTEST_SKIP() << "strace is missing or can't trace here; " \
                  "apt-get install strace"

// The source is read one whole block at a time, at offsets that are
// multiples of it, and the destination written in whole 64 KiB blocks:
// on a disk that halves the kernel's share of the copy.
TEST(Faults, ReadsAndWritesAreWholeAlignedBlocks) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  const std::string in = mixed_lines(40 * block + 123);
  s.write("in.txt", in);
  const trace t(s, "in.txt", "out.txt");
  EXPECT_EQ(s.read("out.txt"), restore_whole(in));
  std::vector<call> reads, writes;
  for (const auto& c : t.calls) {
    if (c.name == "read" && c.file == "src") reads.push_back(c);
    if (c.name == "write" && c.file == "dst") writes.push_back(c);
  }
  ASSERT_GE(reads.size(), 41u);
  ASSERT_GE(writes.size(), 30u);
  // Up to the first short one, which finds the end; a last call after it
  // asks only for the rest of the block and gets nothing.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].asked, block) << "read " << i;
    if (reads[i].result < static_cast<long>(block)) break;
  }
  for (std::size_t i = 0; i + 1 < writes.size(); ++i)
    EXPECT_EQ(writes[i].result, static_cast<long>(block)) << "write " << i;
}

// Copies in.txt to out.txt with the n-th call `syscall` on `file` ("src"
// or "dst") failing with EIO, which a first run under strace finds.
harness::outcome run_failing(const scratch& s, const std::string& syscall, const std::string& file,
                             std::size_t n) {
  const trace t(s, "in.txt", "out.txt");
  const auto when = t.nth(syscall, file, n);
  if (!when.has_value()) {
    ADD_FAILURE() << "no " << syscall << " number " << n << " on " << file;
    return {};
  }
  const std::string inject = "inject=" + syscall + ":error=EIO:when=" + std::to_string(*when);
  return harness::run_with(under_strace({"-o", "/dev/null", "-e", inject}), s.dir(),
                           {"in.txt", "out.txt"});
}

// The destination's close is its last write; a failure there is reported.
TEST(Faults, CloseOfDestinationFails) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  s.write("in.txt", "a&#139;\n");
  const auto r = run_failing(s, "close", "dst", 1);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.output, "UNREF: can't write\n");
}

// A read error after the first block: what was read is written, as the
// whole-file result of those bytes (a tail cut off by the error as it is).
TEST(Faults, ReadFailsAfterFirstBlock) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  std::string in = mixed_lines(100'000);
  in.replace(block - 4, 10, "&amp;#139;");  // across the end of the first block
  s.write("in.txt", in);
  const auto r = run_failing(s, "read", "src", 2);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output, "UNREF: can't read\n");
  EXPECT_EQ(s.read("out.txt"), restore_whole(in.substr(0, block)));
}

}  // namespace
