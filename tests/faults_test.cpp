// The program when the system fails it: system calls made to fail with
// strace, a file size limit, a small stack, and reads and writes in whole
// blocks. Most cases need Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

// The source is read one whole block at a time, at offsets that are
// multiples of it, and the destination written in whole 64 KiB blocks, as
// the kernel copies those fastest on a disk.
TEST(Faults, ReadsAndWritesAreWholeAlignedBlocks) {
  SKIP_WITHOUT_STRACE();
  scratch s;
  const std::string in = mixed_lines(40 * block + 123);
  s.write("in.txt", in);
  const harness::trace t(s, "in.txt", "out.txt");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(s.read("out.txt"), restore_whole(in));
  std::vector<harness::call> reads;
  std::vector<harness::call> writes;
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
    harness::fault f;
    int status = 0;
  } cases[] = {
      {"the source's path, as the kernel resolves it", {"stat", "src", 1}, 2},
      {"the source's last name, not followed", {"stat", "src", 2}, 2},
      {"the source, once open", {"stat", "src", 3}, 2},
      {"the destination's path, as the kernel resolves it", {"stat", "dst", 1}, 3},
      {"the destination's last name, not followed", {"stat", "dst", 2}, 3},
      {"the destination, once open", {"stat", "dst", 3}, 3},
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
  const harness::fault faults[] = {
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
    const auto r = run_failing(s, {"stat", "dst", 3}, "in.txt", "out.txt", reset);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "UNREF: can't open[out.txt]\n");
    EXPECT_EQ(s.read("out.txt"), "kept");
  }
  {
    scratch s;
    fs::create_directory(s / "folder");
    const auto r = run_failing(s, {"stat", "src", 3}, "folder", "out.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "UNREF: can't open[folder]\n");
    EXPECT_FALSE(s.exists("out.txt"));
  }
}

// Every call the program makes once it looks at its arguments, made to
// fail in turn, with a link to /dev/stdout as the destination: the log
// that standard output appends to never loses a byte, nor does the
// source. The run is refused (status 2 or 3), fails to read or write (4
// or 5), or, where the call that failed decides nothing (the close of a
// folder looked in, or of a pipe the check made; the C library's
// getrandom for its heap's key, in a dynamic build), writes the log where
// it stands.
TEST(Faults, EveryCallFailingKeepsAStreamWhole) {
  SKIP_WITHOUT_STRACE();
  if (harness::wrapped()) GTEST_SKIP() << "a wrapper's or an emulator's own calls would fail too";
  scratch s;
  s.write("a.html", "a&#139;\n");
  fs::create_symlink("/dev/stdout", s / "out.log");
  std::string statuses;
  const auto check = [&s, &statuses](const harness::failed_call& f) {
    const std::string call = f.name + " " + std::to_string(f.when);
    statuses += call + ": " + std::to_string(f.result.status) + "\n";
    EXPECT_TRUE(f.hit) << call << ": strace failed another call";
    EXPECT_TRUE(s.read("log").starts_with("LOGDATA\n")) << call << ": the log lost its bytes";
    EXPECT_EQ(s.read("a.html"), "a&#139;\n") << call;
    const int status = f.result.status;
    EXPECT_TRUE(status == 0 || (status >= 2 && status <= 5)) << call << ": status " << status;
    if (status != 0) return;
    EXPECT_TRUE(f.name == "close" || f.name == "getrandom") << call << ": status 0";
    EXPECT_EQ(s.read("log"), "LOGDATA\na\x8B\n") << call;
  };
  const auto failed = harness::fail_each_call(
      s, {"a.html", "out.log"}, "a.html", R"(exec "$0" "$@" >> log)",
      [&s] { s.write("log", "LOGDATA\n"); }, check);
  std::printf("%s", statuses.c_str());
  EXPECT_GT(failed.size(), 10U) << "the check makes more calls than that";
}

// A write refused by a device that is always full, from a source that
// never ends: the copy stops at the refusal. The run is bounded, so that
// a copy that reads on after it fails here rather than hangs.
TEST(Faults, RefusedWriteEndsACopyOfAnEndlessSource) {
  SKIP_ON_WINDOWS();
  scratch s;
  harness::options how;
  how.wrap = {"timeout", harness::slow() ? "120" : "10"};
  const auto r = harness::run_with(how, s.dir(), {"/dev/zero", "/dev/full"});
  EXPECT_EQ(r.status, 5) << "status 124 is the bound's: the copy read on after the refusal";
  EXPECT_EQ(r.output, "UNREF: can't write\n");
}

// A file size limit reached is a failed write, reported with status 5
// after every byte up to the limit, never a death by SIGXFSZ.
TEST(Limits, FileSizeLimit) {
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

// Few descriptors: a copy between two file systems, and one to a link
// to /dev/stdout, run with six open at most, the three standard streams
// among them: the check opens each folder only while it reads it.
TEST(Limits, FewDescriptors) {
  SKIP_ON_WINDOWS();
  if (harness::wrapped()) GTEST_SKIP() << "the limit would apply to the wrapper";
  scratch s;
  struct stat here {};
  struct stat shm {};
  if (stat(s.dir().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no /dev/shm on another file system than the scratch folder";
  s.write("a.html", "a&#139;\n");
  fs::create_symlink("/dev/stdout", s / "out.log");
  const std::string other = "/dev/shm/unref-descriptors-" + std::to_string(getpid());
  // Descriptors the run may have been handed are closed first, as they
  // would take the numbers under the limit.
  const std::string limited = R"(exec 3>&- 4>&- 5>&-; exec prlimit --nofile=6 "$0" "$@")";
  const auto across = in_shell(s, limited, {"a.html", other});
  const auto back = in_shell(s, limited, {other, "b.txt"});
  const auto logged = in_shell(s, limited + " >> log", {"a.html", "out.log"});
  std::error_code gone;
  fs::remove(other, gone);
  EXPECT_EQ(across.status, 0) << across.output;
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(s.read("b.txt"), "a\x8B\n");
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(s.read("log"), "a\x8B\n");
}

// Whether the ELF program at `path` is linked statically: it asks for no
// program interpreter (no PT_INTERP header).
bool linked_statically(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (elf.size() < 64 || elf.compare(0, 4,
                                     "\x7F"
                                     "ELF") != 0)
    return false;
  const bool wide = elf[4] == 2;
  const bool little = elf[5] == 1;
  const auto field = [&](std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(elf[at + (little ? i : size - 1 - i)])}
           << (8 * i);
    return v;
  };
  const std::uint64_t headers = wide ? field(32, 8) : field(28, 4);
  const std::uint64_t size = field(wide ? 54 : 42, 2);
  const std::uint64_t count = field(wide ? 56 : 44, 2);
  for (std::uint64_t i = 0; i < count && headers + (i + 1) * size <= elf.size(); ++i)
    if (field(headers + i * size, 4) == 3) return false;  // PT_INTERP
  return true;
}

// The program's buffers are fixed storage, not the stack: restoring
// references takes no more stack than copying text that holds none. The
// smallest limit of whole KiB at which a plain copy runs is found first:
// a static program starts in 1 KiB, opening both files and all, and a
// dynamic one needs its loader's. The text with references must then
// copy at it with 2 KiB to spare; a 5 KiB table on the stack needed more.
// Address randomisation is off, so that the kernel's random gap at the
// stack's top doesn't decide, and the environment is empty, as it takes
// room on the stack too.
TEST(Limits, SmallStackLimit) {
  SKIP_ON_WINDOWS();
  if (harness::wrapped()) GTEST_SKIP() << "the limit would apply to the wrapper";
  scratch s;
  const std::string in = mixed_lines(3 * block);
  s.write("in.txt", in);
  s.write("plain.txt", std::string(3 * block, 'p'));
  const auto copy_at = [&s](std::size_t kib, const std::string& src) {
    harness::options how;
    how.wrap = {"env", "-i", "setarch", "-R", "prlimit", "--stack=" + std::to_string(kib * 1024)};
    return harness::run_with(how, s.dir(), {src, "out.txt"}).status;
  };
  std::size_t plain = 1;
  while (plain <= 64 && copy_at(plain, "plain.txt") != 0) ++plain;
  if (plain > 64) GTEST_SKIP() << "even a plain copy needs more than 64 KiB of stack here";
  std::printf("a plain copy runs at a stack limit of %zu KiB\n", plain);
  if (linked_statically(harness::exe())) EXPECT_EQ(plain, 1U) << "a static program";
  EXPECT_EQ(copy_at(plain + 2, "in.txt"), 0) << "at " << plain + 2 << " KiB";
  EXPECT_TRUE(s.read("out.txt") == restore_whole(in)) << "the result differs";
}

}  // namespace
