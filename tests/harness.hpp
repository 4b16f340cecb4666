// Runs the built program in a scratch folder and reports what it did.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace harness {

struct outcome {
  int status;          // exit status, or -1 if it did not exit normally
  std::string output;  // everything written to standard output
};

// True when the program under test is the Windows build, UNREF.exe, which
// runs under Wine (UNREF_WINE names another wine command).
bool windows();

// A fresh empty folder, removed when the object goes.
class scratch {
 public:
  scratch();
  ~scratch();
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  scratch(scratch&&) = delete;
  scratch& operator=(scratch&&) = delete;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& bytes) const;
  [[nodiscard]] std::string read(const std::string& name) const;
  [[nodiscard]] bool exists(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

// Runs the program with `args`, its working folder `cwd`.
outcome run(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Runs another copy of the program, given by path, the same way.
outcome run_as(const std::filesystem::path& program, const std::filesystem::path& cwd,
               const std::vector<std::string>& args);

// How else a run may go.
struct options {
  std::vector<std::string> wrap;               // a command put in front, such as strace
  std::size_t stdout_limit = ~std::size_t{0};  // read no more, then close the pipe
  bool stdout_socket = false;                  // a socket as standard output, not a pipe
};

// Runs the program with `args` as `how` says.
outcome run_with(const options& how, const std::filesystem::path& cwd,
                 const std::vector<std::string>& args);

// True when the program runs under a wrapper, an emulator or a sanitizer
// (valgrind, qemu, Wine, ASan), whose own needs a limit set in front of it
// would meet first.
bool wrapped();

// True when a cross-build's emulator runs the program: qemu-user, which
// passes on most calls but not every ioctl (7.2 has no btrfs ones).
bool emulated();

// True when each run of the program costs a good part of a second: under
// Wine, or under a wrapper such as valgrind.
bool slow();

// The program's own executable.
std::filesystem::path exe();

// A message as the program prints it: lines end in CR LF on Windows.
std::string message(std::string text);

// The command that runs Wine: UNREF_WINE, or "wine".
std::string wine_command();

// Starts `argv` in the background, in `cwd` if one is given; the caller
// waits for the pid, or reaps it.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Kills and waits for a process that spawn started.
void reap(pid_t pid);

// Runs `command` in a shell and returns its status and what it printed.
outcome shell(const std::string& command);

// Runs the Windows program with `args` in a console, in `cwd`: under Wine a
// pseudo-terminal made by script(1) is one. What it shows comes without
// Wine's cursor escapes and without spaces, which Wine draws as cursor
// moves.
outcome run_in_console(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace harness
