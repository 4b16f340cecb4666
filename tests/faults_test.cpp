// The program against pipes, FIFOs and system calls that fail on purpose.
// Most cases need Linux (FIFOs, signals and strace's fault injection); the
// named pipe's is Windows'.
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "model.hpp"

namespace {

namespace fs = std::filesystem;
using harness::scratch;

constexpr std::size_t block = std::size_t{64} * 1024;  // the program's read and write block

// Macros, as a skip must return from the test's own body.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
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

// Starts `argv` in the background, in `cwd` if one is given; the returned
// pid is waited for by the caller.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execvp takes char* const[], and writes none of them.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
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
  const char* wine = std::getenv("UNREF_WINE");
  const std::string name = "unref-test-" + std::to_string(getpid());
  const pid_t pid = spawn({"timeout", "-k", "5", "120", wine != nullptr ? wine : "wine", server,
                           name, "got.bin", "ready"},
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

// A FIFO read and written at once would wait for itself, and opening it to
// read waits for a writer, which may never come: it is refused at once,
// with or without one. Devices are fine.
TEST(SameFile, FifoNamedTwiceIsRefused) {
  SKIP_ON_WINDOWS();
  for (const bool with_writer : {true, false}) {
    for (const std::string dest : {"ff", "link"}) {
      SCOPED_TRACE(with_writer ? "with a writer" : "with no writer");
      scratch s;
      ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
      fs::create_hard_link(s / "ff", s / "link");
      const pid_t writer =
          with_writer ? spawn({"sh", "-c", R"(printf 'a&#139;\n' > "$0")", (s / "ff").string()})
                      : 0;
      harness::options how;
      how.wrap = {"timeout", "10"};  // a hang fails here, not at the harness's minute
      const auto r = harness::run_with(how, s.dir(), {"ff", dest});
      if (with_writer) reap(writer);
      EXPECT_EQ(r.status, 3) << dest;
      EXPECT_EQ(r.output, "UNREF: can't open[" + dest + "]\n");
    }
  }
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

// Another process swaps the destination's path, as fast as it can, between
// another file and a symbolic link to the source. Whatever the path names
// when UNREF looks and opens, the source is never emptied: it is refused
// or the other file is written, and both happen.
TEST(SameFile, DestinationSwappedDuringTheRun) {
  scratch s;
  const std::string text = "keep me &#139;\n";
  s.write("src.txt", text);
  s.write("dst", "another file\n");
  fs::create_symlink("src.txt", s / "spare");
  const int dir = ::open(s.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  if (renameat2(dir, "dst", dir, "spare", RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "this file system can't exchange two names";
  const pid_t swapper = fork();
  if (swapper == 0) {
    for (;;) renameat2(dir, "dst", dir, "spare", RENAME_EXCHANGE);
  }
  ::close(dir);
  int runs = 0;
  int emptied = 0;
  int copied = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = harness::run(s.dir(), {"src.txt", "dst"});
    ++runs;
    copied += r.status == 0 ? 1 : 0;
    refused += r.status == 3 ? 1 : 0;
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << ": " << r.output;
    if (s.read("src.txt") != text) {
      ++emptied;
      s.write("src.txt", text);
    }
  }
  reap(swapper);
  EXPECT_EQ(emptied, 0) << "the source was emptied in " << emptied << " of " << runs << " runs";
  EXPECT_GT(copied, 0) << runs << " runs";
  EXPECT_GT(refused, 0) << runs << " runs";
}

TEST(SameFile, DeviceNamedTwiceIsCopied) {
  SKIP_ON_WINDOWS();
  scratch s;
  const auto r = harness::run(s.dir(), {"/dev/null", "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

// A file size limit reached is a failed write, reported with status 5
// after every byte up to the limit, never a death by SIGXFSZ.
TEST(Failures, FileSizeLimit) {
  SKIP_ON_WINDOWS();
  scratch s;
  const std::string in = mixed_lines(3 * block);
  s.write("in.txt", in);
  const std::size_t limit = std::size_t{100} * 1024;
  harness::options how;
  how.wrap = {"prlimit", "--fsize=" + std::to_string(limit)};
  const auto r = harness::run_with(how, s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.output, "UNREF: can't write\n");
  const std::string out = s.read("out.txt");
  EXPECT_EQ(out.size(), limit);
  EXPECT_TRUE(out == restore_whole(in).substr(0, limit)) << "the bytes up to the limit differ";
}

// A loop device over a file of the test's, detached however the test
// ends; `dev` is empty where losetup can't make one (it needs root).
struct loop_device {
  std::string dev;
  std::string why_not;

  loop_device(const fs::path& file, std::size_t offset) {
    const std::string attach = "losetup --find --show --offset " + std::to_string(offset) + " '" +
                               file.string() + "' 2>&1";
    std::FILE* p = popen(attach.c_str(), "r");
    char line[256] = {};
    const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    const int attached = p != nullptr ? pclose(p) : -1;
    std::string said = got ? line : "";
    if (!said.empty() && said.back() == '\n') said.pop_back();
    if (attached == 0 && said.rfind("/dev/", 0) == 0)
      dev = said;
    else
      why_not = said;
  }
  ~loop_device() {
    if (dev.empty()) return;
    const std::string command = "losetup -d '" + dev + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  loop_device(loop_device&&) = delete;
  loop_device& operator=(loop_device&&) = delete;
};

// Block devices are read and written in place like files, and any two
// may lie over the same bytes (a disk and its partition, two loop devices
// over one file): every pair of them is refused, one device under one
// node or two among them, and so is a loop device with the file behind
// it, either way round. Each keeps its bytes.
TEST(SameFile, BlockDevicesAndTheirFilesAreRefused) {
  SKIP_ON_WINDOWS();
  scratch s;
  const std::size_t size = std::size_t{256} * 1024;
  const std::string bytes = mixed_lines(size).substr(0, size);
  s.write("disk.img", bytes);
  {
    const loop_device whole(s / "disk.img", 0);
    if (whole.dev.empty())
      GTEST_SKIP() << "no loop device here (losetup needs root and /dev/loop-control): "
                   << whole.why_not;
    const loop_device half(s / "disk.img", size / 2);
    ASSERT_FALSE(half.dev.empty()) << half.why_not;
    std::vector<std::pair<std::string, std::string>> pairs = {
        {whole.dev, whole.dev},
        {whole.dev, half.dev},
        {half.dev, whole.dev},
        {"disk.img", whole.dev},
        {whole.dev, "disk.img"},
        {"disk.img", half.dev},
        {half.dev, (s / "disk.img").string()},
    };
    struct stat st {};
    ASSERT_EQ(stat(whole.dev.c_str(), &st), 0) << whole.dev;
    if (mknod((s / "node").c_str(), S_IFBLK | 0600, st.st_rdev) == 0)
      pairs.emplace_back(whole.dev, (s / "node").string());
    else
      std::printf("a second node can't be made here (mknod: %s)\n", std::strerror(errno));
    for (const auto& [src, dst] : pairs) {
      const auto r = harness::run(s.dir(), {src, dst});
      EXPECT_EQ(r.status, 3) << src << " to " << dst;
      EXPECT_EQ(r.output, "UNREF: can't open[" + dst + "]\n") << src << " to " << dst;
    }
  }
  EXPECT_TRUE(s.read("disk.img") == bytes) << "the devices' bytes changed";
}

// The program's buffers are fixed storage, not the stack: it runs with a
// stack limit of 4 KiB, address randomisation off so that the kernel's
// random gap at the stack's top doesn't decide.
TEST(Failures, SmallStackLimit) {
  SKIP_ON_WINDOWS();
  if (harness::wrapped()) GTEST_SKIP() << "the limit would apply to the wrapper";
  scratch s;
  const std::string in = mixed_lines(3 * block);
  s.write("in.txt", in);
  harness::options how;
  how.wrap = {"setarch", "-R", "prlimit", "--stack=4096"};
  const auto r = harness::run_with(how, s.dir(), {"in.txt", "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(s.read("out.txt") == restore_whole(in)) << "the result differs";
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
// open (a sanitizer's runtime may use the same number before or after), or
// when it names the source's or the destination's path.
struct trace {
  std::vector<call> calls;
  int status = -1;
  int src_fd = -1;
  int dst_fd = -1;

  trace(const scratch& s, const std::string& src, const std::string& dst) {
    const auto log = s / "strace.log";
    const auto r = harness::run_with(
        under_strace({"-s", "0", "-o", log.string(), "-e",
                      "trace=openat,%%stat,read,write,close,fcntl,fcntl64,ftruncate,ftruncate64"}),
        s.dir(), {src, dst});
    status = r.status;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) parse(line, src, dst);
  }

  void parse(const std::string& line, const std::string& src, const std::string& dst) {
    const auto open = line.find('(');
    const auto eq = line.rfind(" = ");
    if (open == std::string::npos || eq == std::string::npos) return;
    call c{line.substr(0, open), "", 0, std::strtol(line.c_str() + eq + 3, nullptr, 10)};
    const auto quote = line.find('"', open);
    const std::string path = quote == std::string::npos
                                 ? ""
                                 : line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    if (c.name == "openat") {
      if (path == src) src_fd = static_cast<int>(c.result);
      if (path == dst) dst_fd = static_cast<int>(c.result);
    } else if (!path.empty()) {
      c.file = path == src ? "src" : path == dst ? "dst" : "";
    } else {
      const int fd = std::atoi(line.c_str() + open + 1);
      c.file = fd == src_fd ? "src" : fd == dst_fd ? "dst" : "";
      const auto comma = line.rfind(", ", eq);
      if ((c.name == "read" || c.name == "write") && comma != std::string::npos)
        c.asked = std::strtoul(line.c_str() + comma + 2, nullptr, 10);
      if (c.name == "close" && fd == src_fd) src_fd = -1;
      if (c.name == "close" && fd == dst_fd) dst_fd = -1;
    }
    calls.push_back(c);
  }

  // The n-th (from 1) call `name` on `file`, as its own name and its place
  // among the calls of that name (from 1, as strace's when= counts). A
  // name stands for its family: "stat" for any call that examines a file,
  // which is newfstatat on x86-64 and statx on a 32-bit system, "fcntl"
  // and "ftruncate" for their 64-bit forms too.
  [[nodiscard]] std::optional<std::pair<std::string, std::size_t>> nth(const std::string& name,
                                                                       const std::string& file,
                                                                       std::size_t n) const {
    const auto is = [&name](const std::string& c) {
      return c == name || (name == "stat" && stat_calls.contains(c)) || c == name + "64";
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!is(calls[i].name) || calls[i].file != file || --n != 0) continue;
      std::size_t of_name = 0;
      for (std::size_t j = 0; j <= i; ++j) of_name += calls[j].name == calls[i].name ? 1 : 0;
      return std::make_pair(calls[i].name, of_name);
    }
    return std::nullopt;
  }

  static inline const std::set<std::string> stat_calls = {
      "newfstatat", "statx", "fstat", "fstat64", "fstatat64", "stat", "stat64", "lstat", "lstat64"};
};

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_STRACE()                                                        \
  SKIP_ON_WINDOWS();                                                                 \
  if (!strace_works()) {                                                             \
    GTEST_SKIP() << "strace is missing or can't trace here; apt-get install strace"; \
  }

// The source is read one whole block at a time, at offsets that are
// multiples of it, and the destination written in whole 64 KiB blocks:
// on a disk that halves the kernel's share of the copy.
TEST(Faults, ReadsAndWritesAreWholeAlignedBlocks) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  const std::string in = mixed_lines(40 * block + 123);
  s.write("in.txt", in);
  const trace t(s, "in.txt", "out.txt");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(s.read("out.txt"), restore_whole(in));
  std::vector<call> reads;
  std::vector<call> writes;
  for (const auto& c : t.calls) {
    if (c.name == "read" && c.file == "src") reads.push_back(c);
    if (c.name == "write" && c.file == "dst") writes.push_back(c);
  }
  ASSERT_GE(reads.size(), 41U);
  ASSERT_GE(writes.size(), 30U);
  // Up to the first short one, which finds the end; a last call after it
  // asks only for the rest of the block and gets nothing.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].asked, block) << "read " << i;
    if (reads[i].result < static_cast<long>(block)) break;
  }
  for (std::size_t i = 0; i + 1 < writes.size(); ++i)
    EXPECT_EQ(writes[i].result, static_cast<long>(block)) << "write " << i;
}

// A system call that fails: the n-th (from 1) call `syscall` on `file`,
// "src" or "dst" ("stat" for any examination of the file), with `error`.
struct fault {
  std::string syscall;
  std::string file;
  std::size_t n;
  std::string error = "EIO";
};

// Copies `src` to `dst` with the call `f` failing. A first run under strace
// finds which call that is; `reset` then puts back what that run changed.
harness::outcome run_failing(const scratch& s, const fault& f, const std::string& src = "in.txt",
                             const std::string& dst = "out.txt",
                             const std::function<void()>& reset = nullptr) {
  const trace t(s, src, dst);
  const auto which = t.nth(f.syscall, f.file, f.n);
  if (!which.has_value()) {
    ADD_FAILURE() << "no " << f.syscall << " number " << f.n << " on " << f.file;
    return {};
  }
  if (reset) reset();
  const auto& [name, when] = *which;
  const std::string inject =
      "inject=" + name + ":error=" + f.error + ":when=" + std::to_string(when);
  return harness::run_with(under_strace({"-o", "/dev/null", "-e", inject}), s.dir(), {src, dst});
}

// The destination's close is its last write; a failure there is reported.
TEST(Faults, CloseOfDestinationFails) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  s.write("in.txt", "a&#139;\n");
  const auto r = run_failing(s, {"close", "dst", 1});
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
  const auto r = run_failing(s, {"read", "src", 2});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output, "UNREF: can't read\n");
  EXPECT_EQ(s.read("out.txt"), restore_whole(in.substr(0, block)));
}

// When a file can't be examined, the program can't tell whether the
// destination is the source, and opening it would empty the source: every
// such failure refuses, and the file named twice keeps its bytes.
TEST(Faults, ExaminationThatFailsRefuses) {
  SKIP_WITHOUT_STRACE();
  const struct {
    const char* what = nullptr;
    fault f;
    int status = 0;
  } cases[] = {
      {"the source's path, before it is opened", {"stat", "src", 1}, 2},
      {"the source, once open", {"stat", "src", 2}, 2},
      {"the destination, once open", {"stat", "dst", 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch s;
    s.write("same", "keep me &#139;\n");
    const auto r = run_failing(s, c.f, "same", "./same");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output,
              c.status == 2 ? "UNREF: can't open[same]\n" : "UNREF: can't open[./same]\n");
    EXPECT_EQ(s.read("same"), "keep me &#139;\n");
  }
}

// The destination is emptied only once everything else that can fail
// before the copy has worked: a stream that can't be made, or a file that
// can't be emptied, is refused with status 3 and keeps its bytes.
TEST(Faults, DestinationKeptWhenItsOpenFailsLate) {
  SKIP_WITHOUT_STRACE();
  const fault faults[] = {
      {"fcntl", "dst", 1, "ENOMEM"},  // the stream's check of the descriptor
      {"ftruncate", "dst", 1, "EIO"},
      {"ftruncate", "dst", 1, "EPERM"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.syscall + " fails with " + f.error);
    scratch s;
    s.write("in.txt", "a&#139;\n");
    const std::string old = "an older destination, longer than the new text\n";
    const auto reset = [&s, &old] { s.write("out.txt", old); };
    reset();
    const auto r = run_failing(s, f, "in.txt", "out.txt", reset);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "UNREF: can't open[out.txt]\n");
    EXPECT_EQ(s.read("out.txt"), old);
  }
}

// A destination that exists and can't be examined is refused too, and a
// folder as the source that can't be examined once open creates nothing.
TEST(Faults, ExaminationFailsForOtherFiles) {
  SKIP_WITHOUT_STRACE();
  {
    scratch s;
    s.write("in.txt", "a&#139;\n");
    const auto reset = [&s] { s.write("out.txt", "kept"); };
    reset();
    const auto r = run_failing(s, {"stat", "dst", 1}, "in.txt", "out.txt", reset);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "UNREF: can't open[out.txt]\n");
    EXPECT_EQ(s.read("out.txt"), "kept");
  }
  {
    scratch s;
    fs::create_directory(s / "folder");
    const auto r = run_failing(s, {"stat", "src", 2}, "folder", "out.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "UNREF: can't open[folder]\n");
    EXPECT_FALSE(s.exists("out.txt"));
  }
}

}  // namespace
