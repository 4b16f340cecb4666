/*
 * Builds command lines around the program under test, runs them in child processes and hands back
 * the exit status with the captured output. Environment variables choose the executable, the
 * wrapper, the time limit and the Wine command; they are read afresh at each call, so a test may
 * set one before a run. run, run_as and run_with all end in run_program, which gets its argument
 * list from command, forks, and reads the child's output to the end or to a limit. spawn and shell
 * bypass that path and add no time limit of their own.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef UNREF_EMULATOR
#define UNREF_EMULATOR ""
#endif

namespace harness {
namespace {

// The fallback stands in only for an unset variable; one set to an empty string comes back empty.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// Every run is bounded, so a hung program (or Wine) fails the test instead
// of stalling the suite: to a minute, or five under a wrapper. UNREF_WRAP puts a command such as
// valgrind or wine (words split at spaces) in front of the program, and a cross-build's emulator
// goes right before it.
std::vector<std::string> command(const std::filesystem::path& program, const options& how,
                                 const std::vector<std::string>& args) {
  const bool wrapped = !env("UNREF_WRAP").empty();
  // At the limit timeout sends SIGTERM, and SIGKILL five seconds later if the command still runs.
  // Only UNREF_WRAP raises the default to 300; Wine or an emulator alone leaves it at 60.
  std::vector<std::string> cmd = {"timeout", "-k", "5",
                                  env("UNREF_TIMEOUT", wrapped ? "300" : "60")};
  cmd.insert(cmd.end(), how.wrap.begin(), how.wrap.end());
  // For a Windows build the Wine command replaces both UNREF_WRAP and the emulator. Empty settings
  // yield no words, so nothing is added to the list.
  std::istringstream wrap(windows() ? wine_command() : env("UNREF_WRAP") + " " + UNREF_EMULATOR);
  for (std::string word; wrap >> word;) cmd.push_back(word);
  cmd.push_back(program.string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

bool windows() { return exe().extension() == ".exe"; }

bool slow() { return windows() || !env("UNREF_WRAP").empty(); }

std::string wine_command() { return env("UNREF_WINE", "wine"); }

bool wrapped() {
#ifdef UNREF_SANITIZED
  return true;
#endif
  return windows() || !env("UNREF_WRAP").empty() || !std::string(UNREF_EMULATOR).empty();
}

bool emulated() { return !std::string(UNREF_EMULATOR).empty(); }

std::filesystem::path exe() {
  const std::string path = env("UNREF_EXE");
  if (path.empty()) throw std::runtime_error("UNREF_EXE is not set");
  // Absolute because the child changes its working folder before it executes the program.
  return std::filesystem::absolute(path);
}

std::string message(std::string text) {
  if (!windows()) return text;
  std::string out;
  for (char c : text) {
    // Expects bare line feeds: "a\n" becomes "a\r\n", but a "\r\n" passed in would gain a second
    // carriage return.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

scratch::scratch() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    dir_ = base / ("unref-test-" + std::to_string(rd()));
    // False means the name is already taken, so another number is drawn; other errors throw.
    if (std::filesystem::create_directory(dir_)) break;
  }
}

scratch::~scratch() {
  std::error_code ec;
  // A test may have taken away the folder's permissions, which would stop remove_all. Both calls
  // report through ec, so the destructor doesn't throw.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

void scratch::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(dir_ / name, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("can't write fixture " + name);
}

std::string scratch::read(const std::string& name) const {
  std::ifstream f(dir_ / name, std::ios::binary);
  if (!f) throw std::runtime_error("can't read " + name);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool scratch::exists(const std::string& name) const {
  std::error_code ec;
  // Doesn't follow links, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(dir_ / name, ec));
}

outcome run(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  return run_as(exe(), cwd, args);
}

namespace {

// In a child: becomes `argv`, found on the PATH, or exits with 127.
[[noreturn]] void exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execvp takes char* const[], and writes none of them.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Unlike exit, _exit neither runs the test process's exit handlers nor flushes stdio buffers
  // copied by the fork.
  _exit(127);
}

outcome run_program(const std::filesystem::path& program, const options& how,
                    const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  const std::vector<std::string> cmd = command(program, how, args);
  int out[2];
  if ((how.stdout_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, out) : pipe(out)) != 0)
    throw std::runtime_error("can't make standard output");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Wine turns the arguments and file names into UTF-16 by the locale.
    if (windows()) setenv("LC_ALL", "C.UTF-8", 1);
    exec(cmd);
  }
  // While the parent held this end open, read would never report the end of the output.
  close(out[1]);
  std::string output;
  char buf[4096];
  while (output.size() < how.stdout_limit) {
    // With a limit of 5000, full reads take 4096 bytes and then 904; a limit of 0 reads nothing.
    const std::size_t want = std::min(sizeof buf, how.stdout_limit - output.size());
    const ssize_t n = ::read(out[0], buf, want);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so a program cut off by the limit gets a write error instead of
  // blocking on a full pipe.
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A run that timeout ends at SIGTERM shows up as status 124, not -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

outcome run_as(const std::filesystem::path& program, const std::filesystem::path& cwd,
               const std::vector<std::string>& args) {
  return run_program(program, {}, cwd, args);
}

outcome run_with(const options& how, const std::filesystem::path& cwd,
                 const std::vector<std::string>& args) {
  return run_program(exe(), how, cwd, args);
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    exec(argv);
  }
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

outcome shell(const std::string& command) {
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string said;
  char buf[4096];
  for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) said.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

outcome run_in_console(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  // The script command sits in double quotes with each argument in single quotes inside, so
  // arguments must hold no quotes, dollar signs or backticks.
  std::string cmd = "cd '" + cwd.string() +
                    "' && LC_ALL=C.UTF-8 WINEDEBUG=-all timeout -k 5 60 script -qec \"" +
                    wine_command() + " '" + exe().string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += "\" /dev/null </dev/null";
  const outcome shown = shell(cmd);
  return {shown.status,
          std::regex_replace(shown.output, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|[ \r]"), "")};
}

}  // namespace harness
