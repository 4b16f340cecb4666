// Runs the program under strace: the calls it makes on its two files,
// and a run with one of them made to fail, for the tests of faults.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace harness {

// One system call as strace saw it.
struct call {
  std::string name;
  std::string file;   // "src" or "dst" for a call on one of those, else ""
  std::size_t asked;  // read and write: the byte count asked for
  long result;
  bool injected;  // the call strace made to fail
};

// Whether strace is here and can trace.
bool strace_works();

// The program's calls on files, from a run under strace that copies src to
// dst in `s`. A call is on the source or the destination while the
// descriptor they were opened with is open (a sanitizer's runtime may use
// the same number before or after), or when it names the source's or the
// destination's path.
struct trace {
  std::vector<call> calls;
  int status = -1;
  int src_fd = -1;
  int dst_fd = -1;

  // Runs the program under strace; `inject`, where given, is an inject=
  // filter for strace, and `how` receives the run's outcome.
  trace(const scratch& s, const std::string& src, const std::string& dst,
        const std::string& inject = "", outcome* how = nullptr);
  void parse(const std::string& line, const std::string& src, const std::string& dst);

  // The n-th (from 1) call `name` on `file`, as its own name and its place
  // among the calls of that name (from 1, as strace's when= counts). A
  // name stands for its family: "stat" for any call that examines a file,
  // which is newfstatat on x86-64 and statx on a 32-bit system, "fcntl"
  // and "ftruncate" for their 64-bit forms too.
  [[nodiscard]] std::optional<std::pair<std::string, std::size_t>> nth(const std::string& name,
                                                                       const std::string& file,
                                                                       std::size_t n) const;

  // Whether the call strace made to fail is the n-th call `name` on `file`.
  [[nodiscard]] bool injected_into(const std::string& name, const std::string& file,
                                   std::size_t n) const;

  static inline const std::set<std::string> stat_calls = {
      "newfstatat", "statx", "fstat", "fstat64", "fstatat64", "stat", "stat64", "lstat", "lstat64"};
};

// A system call that fails: the n-th (from 1) call `syscall` on `file`,
// "src" or "dst" ("stat" for any examination of the file), with `error`.
struct fault {
  std::string syscall;
  std::string file;
  std::size_t n;
  std::string error = "EIO";
};

// Copies `src` to `dst` in `s` with the call `f` failing. A first run
// under strace finds which call that is, as its place among all the
// calls of its name; `reset` then puts back what that run changed. The
// run with the failure is traced too, and where the call that failed is
// not the one meant (a sanitizer's runtime, say, made another call of
// that name before it), the place is counted again from that run and the
// run made again. nullopt when the program makes no such call.
std::optional<outcome> run_with_fault(const scratch& s, const fault& f,
                                      const std::string& src = "in.txt",
                                      const std::string& dst = "out.txt",
                                      const std::function<void()>& reset = nullptr);

// Runs the program with `args` in `s` under strace, with the first call
// whose line, as strace writes it, `chosen` picks failing with `error`:
// a first run finds that call's place among the calls of its name.
// `shell` and `reset`, called before each run, are as for fail_each_call.
// nullopt where the program makes no such call, or where strace failed
// another call than the one meant.
std::optional<outcome> run_failing_chosen(const scratch& s, const std::vector<std::string>& args,
                                          const std::string& shell,
                                          const std::function<bool(const std::string&)>& chosen,
                                          const std::string& error,
                                          const std::function<void()>& reset = nullptr);

// One call of a run made to fail: its name, its place among the calls of
// that name (from 1, as strace's when= counts), whether strace failed
// that very call (and no other), and how the run went.
struct failed_call {
  std::string name;
  std::size_t when = 0;
  bool hit = false;
  outcome result{};
};

// Runs the program with `args` in `s` once under strace, then once for
// each of its calls from the first that names the path `first` up to its
// exit, with that call failing with EIO (the calls of the program's own
// start are left alone). `shell`, where given, is a script run in front
// of it all, in which "$0" "$@" is strace with the program, for
// redirections. Before each run `reset` puts back what a run changed,
// and after it `check` looks at what it left. The calls made to fail.
std::vector<failed_call> fail_each_call(const scratch& s, const std::vector<std::string>& args,
                                        const std::string& first, const std::string& shell,
                                        const std::function<void()>& reset,
                                        const std::function<void(const failed_call&)>& check);

// Runs the program with `args` in `s` (behind `shell`, as above) stopped
// for a moment right after its first call whose line, as strace writes
// it, the regular expression `pattern` finds, and runs `meanwhile` while
// it is stopped: strace delays that call's return, and `meanwhile` runs
// once strace shows the call returned. A first run finds the call;
// `reset` lays out the files before each run. Where the call stopped is
// not the one meant, or `meanwhile` may have ended after the stop, the
// run is made again, with the call found anew and a longer stop. nullopt
// when the program makes no such call, or no run stopped there in time.
std::optional<outcome> run_stopped_after(const scratch& s, const std::vector<std::string>& args,
                                         const std::string& pattern, const std::string& shell,
                                         const std::function<void()>& reset,
                                         const std::function<void()>& meanwhile);

}  // namespace harness
