/*
 * Runs the program under strace, then runs it again with one chosen system call made to fail or
 * held back at its return. A plain run comes first, and its log gives the call's name and its
 * place among the calls of that name, from 1, which is how strace's when= counts. The log of the
 * injected run is then read back, because a run may make other calls than the one before it, and a
 * fault that struck elsewhere proves nothing. The logs have fixed names in the scratch folder, so
 * runs that share a folder must follow one another.
 */
#include "strace.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace harness {
namespace {

// strace in front of the program, with LeakSanitizer off: it can't trace a
// process that strace already traces.
options under_strace(const std::vector<std::string>& strace_args) {
  options how;
  how.wrap = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace"};
  how.wrap.insert(how.wrap.end(), strace_args.begin(), strace_args.end());
  return how;
}

}  // namespace

// False both when strace isn't installed and when it can't trace here, since it has to run a real
// child to the end.
bool strace_works() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

trace::trace(const scratch& s, const std::string& src, const std::string& dst,
             const std::string& inject, outcome* how) {
  const auto log = s / "strace.log";
  // With -s 0 the data of reads and writes is logged as an empty string, while file names are
  // still printed in full. parse relies on this to tell a path from data.
  std::vector<std::string> args = {
      "-s", "0",
      "-o", log.string(),
      "-e", "trace=openat,%%stat,read,write,close,fcntl,fcntl64,ftruncate,ftruncate64"};
  if (!inject.empty()) args.insert(args.end(), {"-e", inject});
  const auto r = run_with(under_strace(args), s.dir(), {src, dst});
  status = r.status;
  if (how != nullptr) *how = r;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) parse(line, src, dst);
}

void trace::parse(const std::string& line, const std::string& src, const std::string& dst) {
  const auto open = line.find('(');
  // The last " = " sets off the result. Signal and exit lines lack a call's shape and are dropped
  // here.
  const auto eq = line.rfind(" = ");
  if (open == std::string::npos || eq == std::string::npos) return;
  // A line such as read(3, ""..., 65536) = -1 EIO (Input/output error) (INJECTED) gives the name
  // read, the result -1 and injected true.
  call c{line.substr(0, open), "", 0, std::strtol(line.c_str() + eq + 3, nullptr, 10),
         line.ends_with("(INJECTED)")};
  const auto quote = line.find('"', open);
  const std::string path = quote == std::string::npos
                               ? ""
                               : line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
  // An openat only records which descriptor stands for which file, and its own entry keeps an
  // empty file. A failed one records -1, which no later descriptor equals.
  if (c.name == "openat") {
    if (path == src) src_fd = static_cast<int>(c.result);
    if (path == dst) dst_fd = static_cast<int>(c.result);
  } else if (!path.empty()) {
    c.file = path == src ? "src" : path == dst ? "dst" : "";
  } else {
    // No path, or an empty one as in a read's data, means that the call names its file by the
    // descriptor in its first argument.
    const int fd = std::atoi(line.c_str() + open + 1);
    c.file = fd == src_fd ? "src" : fd == dst_fd ? "dst" : "";
    // The size is the last argument of read and write, so it follows the last comma before the
    // result: 65536 in the line above.
    const auto comma = line.rfind(", ", eq);
    if ((c.name == "read" || c.name == "write") && comma != std::string::npos)
      c.asked = std::strtoul(line.c_str() + comma + 2, nullptr, 10);
    // The kernel hands a closed number out again, so it must be forgotten, or calls on the next
    // file would count as this one's. The close itself has its label by now.
    if (c.name == "close" && fd == src_fd) src_fd = -1;
    if (c.name == "close" && fd == dst_fd) dst_fd = -1;
  }
  calls.push_back(c);
}

// Turns "the nth call on this file" into what strace can inject: the name as logged and the place
// among all calls of that name, on whatever file. If the log holds a read of a library and then
// two of the source, nth("read", "src", 2) gives read and 3. n counts from 1.
std::optional<std::pair<std::string, std::size_t>> trace::nth(const std::string& name,
                                                              const std::string& file,
                                                              std::size_t n) const {
  const auto is = [&name](const std::string& c) {
    return c == name || (name == "stat" && stat_calls.contains(c)) || c == name + "64";
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The order of the tests matters: n goes down only for a call that matches both name and file.
    if (!is(calls[i].name) || calls[i].file != file || --n != 0) continue;
    std::size_t of_name = 0;
    for (std::size_t j = 0; j <= i; ++j) of_name += calls[j].name == calls[i].name ? 1 : 0;
    return std::make_pair(calls[i].name, of_name);
  }
  return std::nullopt;
}

// Finds the nth call anew in this run's own log and asks whether the first injected call of its
// name sits at that same place. False when the run made no such call or nothing was injected.
bool trace::injected_into(const std::string& name, const std::string& file, std::size_t n) const {
  const auto meant = nth(name, file, n);
  if (!meant.has_value()) return false;
  std::size_t of_name = 0;
  for (const auto& c : calls) {
    if (c.name != meant->first) continue;
    ++of_name;
    if (c.injected) return of_name == meant->second;
  }
  return false;
}

// The first, plain run has no reset before it, so the caller must have the files ready. Gives
// nothing when the program makes no such call, or when five injected runs all miss it.
std::optional<outcome> run_with_fault(const scratch& s, const fault& f, const std::string& src,
                                      const std::string& dst, const std::function<void()>& reset) {
  auto which = trace(s, src, dst).nth(f.syscall, f.file, f.n);
  for (int attempt = 0; attempt < 5 && which.has_value(); ++attempt) {
    if (reset) reset();
    const auto& [name, when] = *which;
    const std::string inject =
        "inject=" + name + ":error=" + f.error + ":when=" + std::to_string(when);
    outcome r{};
    const trace t(s, src, dst, inject, &r);
    if (t.injected_into(f.syscall, f.file, f.n)) return r;
    // The fault missed, so the next attempt aims at the place the call had in this latest run.
    which = t.nth(f.syscall, f.file, f.n);
  }
  return std::nullopt;
}

namespace {

// The place of the first call that `chosen` picks among the calls of its
// name (from 1), with its name, in a run under strace with `inject`;
// whether that very call was the one injected.
struct chosen_call {
  std::string name;
  std::size_t when = 0;
  bool injected = false;
};

std::optional<chosen_call> find_chosen(const scratch& s, const std::vector<std::string>& args,
                                       const std::string& shell,
                                       const std::function<bool(const std::string&)>& chosen,
                                       const std::string& inject, outcome& how) {
  const auto log = s / "strace-chosen.log";
  std::vector<std::string> strace_args = {"-s", "256", "-o", log.string()};
  if (!inject.empty()) strace_args.insert(strace_args.end(), {"-e", inject});
  options o = under_strace(strace_args);
  // sh -c takes the word after its script as $0, so env lands there and strace with the program in
  // "$@". The script has to run "$0" "$@" to start them.
  if (!shell.empty()) o.wrap.insert(o.wrap.begin(), {"sh", "-c", shell});
  how = run_with(o, s.dir(), args);
  std::ifstream in(log);
  std::map<std::string, std::size_t> seen;
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('(');
    if (open == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    const std::string name = line.substr(0, open);
    // Counted before the choice, so that the place includes this call and starts from 1.
    const std::size_t when = ++seen[name];
    if (chosen(line)) return chosen_call{name, when, line.ends_with("(INJECTED)")};
  }
  return std::nullopt;
}

}  // namespace

// Makes two runs and no further attempt. `chosen` also sees the injected line, which ends in an
// error, so it must pick the call by its name and arguments. If it goes by a successful result, it
// passes over the injected call and the outcome is lost.
std::optional<outcome> run_failing_chosen(const scratch& s, const std::vector<std::string>& args,
                                          const std::string& shell,
                                          const std::function<bool(const std::string&)>& chosen,
                                          const std::string& error,
                                          const std::function<void()>& reset) {
  if (reset) reset();
  outcome clean{};
  const auto call = find_chosen(s, args, shell, chosen, "", clean);
  if (!call) return std::nullopt;
  if (reset) reset();
  outcome failed{};
  const std::string inject =
      "inject=" + call->name + ":error=" + error + ":when=" + std::to_string(call->when);
  const auto again = find_chosen(s, args, shell, chosen, inject, failed);
  if (!again || !again->injected) return std::nullopt;
  return failed;
}

namespace {

struct listed {
  std::string name;
  bool mentions = false;  // it names the path looked for
  bool injected = false;
  bool delayed = false;  // the call strace held back at its return
  std::string line;      // as strace wrote it
};

// Every call of a run under strace, with `inject` where given.
std::vector<listed> list_calls(const scratch& s, const std::vector<std::string>& args,
                               const std::string& first, const std::string& shell,
                               const std::string& inject, outcome& how) {
  const auto log = s / "strace-all.log";
  std::vector<std::string> strace_args = {"-s", "0", "-o", log.string()};
  if (!inject.empty()) strace_args.insert(strace_args.end(), {"-e", inject});
  options o = under_strace(strace_args);
  if (!shell.empty()) o.wrap.insert(o.wrap.begin(), {"sh", "-c", shell});
  how = run_with(o, s.dir(), args);
  std::vector<listed> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('(');
    if (open == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    // The quotes around `first` make it match a whole path only: in.txt isn't found in "./in.txt".
    calls.push_back({line.substr(0, open), line.find('"' + first + '"') != std::string::npos,
                     line.ends_with("(INJECTED)"), line.ends_with("(DELAYED)"), line});
  }
  return calls;
}

}  // namespace

// Starts at the first call that mentions `first` and stops before exit_group, giving each call but
// brk a run of its own with EIO. `check` is called before the next reset, while the files are
// still as the failed run left them. The list is empty if no call mentions `first`.
std::vector<failed_call> fail_each_call(const scratch& s, const std::vector<std::string>& args,
                                        const std::string& first, const std::string& shell,
                                        const std::function<void()>& reset,
                                        const std::function<void(const failed_call&)>& check) {
  reset();
  outcome clean{};
  const auto calls = list_calls(s, args, first, shell, "", clean);
  std::vector<failed_call> failed;
  std::size_t i = 0;
  while (i < calls.size() && !calls[i].mentions) ++i;
  for (; i < calls.size() && calls[i].name != "exit_group"; ++i) {
    // The kernel's brk never fails: it returns the old break, and the C
    // library takes an injected error for a new one, with its heap lost.
    // (A dynamic build's allocations call it where a static one's don't.)
    if (calls[i].name == "brk") continue;
    failed_call f{calls[i].name, 0, false, {}};
    for (std::size_t j = 0; j <= i; ++j) f.when += calls[j].name == f.name ? 1 : 0;
    reset();
    const auto seen =
        list_calls(s, args, first, shell,
                   "inject=" + f.name + ":error=EIO:when=" + std::to_string(f.when), f.result);
    std::size_t injected = 0;
    for (const auto& c : seen) injected += c.injected ? 1 : 0;
    // A hit needs exactly one injected call, at the same index and of the same name as in the
    // plain run; otherwise the run took another course before the fault.
    f.hit = injected == 1 && i < seen.size() && seen[i].injected && seen[i].name == f.name;
    check(f);
    failed.push_back(f);
  }
  return failed;
}

namespace {

using steady = std::chrono::steady_clock;

// The first call whose line `pattern` finds: its index among `calls`,
// and its place among the calls of its name (from 1).
std::optional<std::pair<std::size_t, std::size_t>> first_matching(const std::vector<listed>& calls,
                                                                  const std::regex& pattern) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!std::regex_search(calls[i].line, pattern)) continue;
    std::size_t when = 0;
    for (std::size_t j = 0; j <= i; ++j) when += calls[j].name == calls[i].name ? 1 : 0;
    return std::make_pair(i, when);
  }
  return std::nullopt;
}

// Waits until `log` shows a call held back at its return, then runs
// `meanwhile`. true when it ended within half the delay of the last look
// at the log that showed none: strace writes the line as the delay
// starts, so the program was still stopped.
bool act_while_stopped(const std::filesystem::path& log, steady::duration delay,
                       const std::atomic<bool>& done, const std::function<void()>& meanwhile) {
  for (auto missed = steady::now();; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    // The time is taken before the log is read, so a look that finds nothing proves the delay
    // hadn't been logged by then. With a delay of 400 ms, `meanwhile` must end less than 200 ms
    // after that look.
    const auto looking = steady::now();
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.find("(DELAYED)\n") != std::string::npos) {
      meanwhile();
      return steady::now() - missed < delay / 2;
    }
    if (done) return false;
    missed = looking;
  }
}

}  // namespace

// Tries up to four times, with delays of 400, 800, 1600 and 3200 ms, so that a slow machine or a
// slow `meanwhile` gets more room. Each attempt takes the call's place from the run before it.
std::optional<outcome> run_stopped_after(const scratch& s, const std::vector<std::string>& args,
                                         const std::string& pattern, const std::string& shell,
                                         const std::function<void()>& reset,
                                         const std::function<void()>& meanwhile) {
  const std::regex call(pattern);
  reset();
  outcome how{};
  auto calls = list_calls(s, args, "", shell, "", how);
  std::chrono::milliseconds delay{400};
  for (int attempt = 0; attempt < 4; ++attempt, delay *= 2) {
    const auto which = first_matching(calls, call);
    if (!which.has_value()) return std::nullopt;
    reset();
    // A log left by the last attempt may already hold a delayed line, on which the actor would act
    // before the program had started.
    std::filesystem::remove(s / "strace-all.log");
    std::atomic<bool> done = false;
    bool in_time = false;
    std::thread actor(
        [&] { in_time = act_while_stopped(s / "strace-all.log", delay, done, meanwhile); });
    // strace takes the delay in microseconds: 400 ms becomes 400000.
    const std::string inject = "inject=" + calls[which->first].name +
                               ":delay_exit=" + std::to_string(delay.count() * 1000) +
                               ":when=" + std::to_string(which->second);
    calls = list_calls(s, args, "", shell, inject, how);
    // Must come before the join: if no call was delayed, this is what ends the actor's loop.
    // in_time is a plain bool, read only once the thread has been joined.
    done = true;
    actor.join();
    std::size_t delayed = 0;
    for (const auto& c : calls) delayed += c.delayed ? 1 : 0;
    const bool meant =
        delayed == 1 && first_matching(calls, call) == which && calls[which->first].delayed;
    if (meant && in_time) return how;
  }
  return std::nullopt;
}

}  // namespace harness
