// The status contract: for each way a call can go, the exit status, the
// one line on standard output, and which files it leaves as they were or
// doesn't create. The rows are the README's table, case by case; a run
// ended by a signal follows them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>  // NOLINT(modernize-deprecated-headers): pthread_sigmask and kill are POSIX

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

using std::chrono::steady_clock;

// Waits until `fact` holds, or until `deadline`; says whether it holds.
template <class Fact>
bool wait_until(const Fact& fact, steady_clock::time_point deadline) {
  while (!fact()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Opens the FIFO `fifo` for writing once a reader has it open, or -1.
int open_writer(const fs::path& fifo, steady_clock::time_point deadline) {
  int fd = -1;
  const auto opened = [&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  };
  if (wait_until(opened, deadline)) fcntl(fd, F_SETFL, 0);
  return fd;
}

// Waits until the destination `dest` is no longer its `old` bytes and
// holds `size` bytes or more, or has not grown for ten seconds, as a run
// that will never reach it does, or until `deadline`.
void wait_for_destination(const fs::path& dest, const std::string& old, std::size_t size,
                          steady_clock::time_point deadline) {
  std::uintmax_t last = old.size();
  auto grown = steady_clock::now();
  const auto reached = [&] {
    std::error_code ec;
    const std::uintmax_t now = fs::file_size(dest, ec);
    if (ec) return false;
    if (now != last) grown = steady_clock::now();
    last = now;
    return (now != old.size() && now >= size) ||
           steady_clock::now() - grown > std::chrono::seconds(10);
  };
  wait_until(reached, deadline);
}

// Feeds `bytes` into the FIFO `fifo`, once the program opens it for
// reading, and keeps it open until the destination `dest` holds what the
// run can write of them (see wait_for_destination), and a moment after,
// in which a run that writes more before it waits for the FIFO would; then
// gives the program, whose process ID the file `pid` holds, the signal
// `sig`. Every wait gives up after a minute, the longest a run of the
// harness takes.
void feed_then_signal(const fs::path& fifo, const std::string& bytes, const fs::path& dest,
                      const std::string& old, std::size_t size, const fs::path& pid, int sig) {
  // A write into a FIFO whose reader is gone fails rather than kill the test.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto deadline = steady_clock::now() + std::chrono::minutes(1);
  const int fd = open_writer(fifo, deadline);
  if (fd < 0) return;
  for (std::size_t n = 0; n < bytes.size();) {
    const ssize_t k = ::write(fd, bytes.data() + n, bytes.size() - n);
    if (k <= 0) break;
    n += static_cast<std::size_t>(k);
  }
  wait_for_destination(dest, old, size, deadline);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string id;
  const auto written = [&] {
    std::ifstream f(pid);
    id.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return id.ends_with('\n');
  };
  if (wait_until(written, deadline)) kill(std::stoi(id), sig);
  ::close(fd);
}

// A run ended by a signal, as the shell that runs it reports it: no line,
// 128 plus the signal's number, and in the destination the whole 64 KiB
// blocks written before it, none for a run stopped before its first. The
// source is a FIFO that the test feeds and keeps open, so that the signal
// comes while the program waits inside its copy for more: after four
// blocks and a few bytes, which give three whole blocks and most of a
// fourth, or after a few bytes.
TEST(Status, SignalEndsTheRunSilentlyAfterTheWholeBlocksWritten) {
  if (harness::windows()) GTEST_SKIP() << "POSIX signals and a FIFO: Wine would take the signal";
  // A suite started in the background has SIGINT ignored, which the run
  // would inherit; the program meets each signal as a foreground job does.
  std::signal(SIGINT, SIG_DFL);
  std::string four_blocks = mixed_lines(4 * block + 1000);
  four_blocks.resize(4 * block + 1000);
  // Three whole blocks, whether the copy has taken all of these bytes or
  // only the whole blocks among them.
  ASSERT_GT(restore_whole(four_blocks.substr(0, 4 * block)).size(), 3 * block + 2000);
  ASSERT_LT(restore_whole(four_blocks).size(), 4 * block);
  std::string few_bytes;
  while (few_bytes.size() < 1000) few_bytes += "x&#155;\n";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (const auto& [bytes, blocks] : {std::pair{four_blocks, 3U}, std::pair{few_bytes, 0U}}) {
      const std::string what =
          "signal " + std::to_string(sig) + " after " + std::to_string(blocks) + " blocks";
      scratch s;
      ASSERT_EQ(mkfifo((s / "in.fifo").c_str(), 0600), 0);
      const std::string old = "an older destination\n";  // its emptying shows the copy has begun
      s.write("out.txt", old);
      std::thread feeder(feed_then_signal, s / "in.fifo", bytes, s / "out.txt", old, blocks * block,
                         s / "pid", sig);
      const auto r = in_shell(s, R"(sh -c 'echo $$ >pid && exec "$@"' sh "$0" "$@"; echo "$?")",
                              {"in.fifo", "out.txt"});
      feeder.join();
      EXPECT_EQ(r.output, std::to_string(128 + sig) + "\n")
          << what << ": what the run printed, then the status the shell reported";
      const std::string out = s.read("out.txt");
      EXPECT_EQ(out.size(), blocks * block) << what << ": the destination's size";
      EXPECT_TRUE(out == restore_whole(bytes).substr(0, blocks * block))
          << what << ": the destination's bytes differ from the first blocks of the copy";
    }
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
