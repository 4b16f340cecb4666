#include "platform.hpp"

#ifdef _WIN32

#include <windows.h>
#include <io.h>

#include <cwchar>

namespace unref {

// The wide-character calls open any name Windows allows, whatever the
// ANSI code page.
std::FILE* open_source(const arg_char* path) { return _wfopen(path, L"rb"); }

std::FILE* open_destination(const arg_char* path) { return _wfopen(path, L"wb"); }

namespace {

bool identify(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}

}  // namespace

// Windows names one file in many ways (letter case, short names, slashes),
// so compare the volume and the file index instead of the names.
bool is_same_file(std::FILE* src, const arg_char* path) {
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const auto src_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(src)));
  if (!identify(src_handle, a) || GetFileType(src_handle) != FILE_TYPE_DISK) return false;
  const HANDLE dst = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool known = identify(dst, b);
  if (dst != INVALID_HANDLE_VALUE) CloseHandle(dst);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// A console shows the path through the wide console call; a pipe or file
// gets it in UTF-8, converted a piece at a time into a fixed buffer.
void put_path(const arg_char* path) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::size_t len = std::wcslen(path);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) != 0) {
    std::fflush(stdout);
    DWORD written = 0;
    WriteConsoleW(out, path, static_cast<DWORD>(len), &written, nullptr);
    return;
  }
  constexpr std::size_t piece = 256;
  char utf8[piece * 3 + 1];
  for (std::size_t at = 0; at < len;) {
    std::size_t n = len - at < piece ? len - at : piece;
    if (n == piece && IS_HIGH_SURROGATE(path[at + n - 1])) --n;  // keep pairs whole
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path + at, static_cast<int>(n), utf8,
                                          static_cast<int>(sizeof utf8), nullptr, nullptr);
    if (bytes > 0) std::fwrite(utf8, 1, static_cast<std::size_t>(bytes), stdout);
    at += n;
  }
}

}  // namespace unref

int wmain(int argc, wchar_t** argv) { return unref::run(argc, argv); }

#else

#include <sys/stat.h>

#include <csignal>

namespace unref {

// A folder opens for reading here, yet can never be read: it is refused as
// it is on Windows, before the destination is created or emptied.
std::FILE* open_source(const arg_char* path) {
  std::FILE* src = std::fopen(path, "rb");
  struct stat st {};
  if (src != nullptr && fstat(fileno(src), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(src);
    return nullptr;
  }
  return src;
}

std::FILE* open_destination(const arg_char* path) { return std::fopen(path, "wb"); }

// Opening a regular file for writing empties it, and a FIFO read and
// written by the same process waits for itself for ever. Devices such as a
// terminal or /dev/null named twice are no danger.
bool is_same_file(std::FILE* src, const arg_char* path) {
  struct stat a {};
  struct stat b {};
  if (fstat(fileno(src), &a) != 0 || stat(path, &b) != 0) return false;
  return (S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode)) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void put_path(const arg_char* path) { std::fputs(path, stdout); }

}  // namespace unref

int main(int argc, char** argv) {
  // A reader that goes away makes a write fail like any other, reported
  // with status 5, instead of ending the program with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return unref::run(argc, argv);
}

#endif
