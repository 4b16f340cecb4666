// The standard streams named as files: /dev/stdin, /dev/stdout and the
// other names of a descriptor the program is given are that stream where
// it stands, with its offset and its append mode, never reopened from the
// start of its file nor emptied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"

namespace {

using harness::scratch;

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): a skip must return from the test
#define SKIP_ON_WINDOWS() \
  if (harness::windows()) GTEST_SKIP() << "the names of descriptors are Linux's"

// Runs the program with `args` inside a shell `script`, in which "$0" "$@"
// is the program with its arguments (behind its emulator, if any).
harness::outcome in_shell(const scratch& s, const std::string& script,
                          const std::vector<std::string>& args) {
  harness::options how;
  how.wrap = {"sh", "-c", script};
  return harness::run_with(how, s.dir(), args);
}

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
// opened; nor is the program's own descriptor of the source one it was
// given.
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

}  // namespace
