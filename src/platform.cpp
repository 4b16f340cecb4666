#include "platform.hpp"

#ifdef _WIN32

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // FILE_ID_INFO
#endif
#include <io.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "windows_names.hpp"

namespace unref {
namespace {

// Every path is opened in its full, extended form, whatever its length, so
// that long names take the way all names take and every test goes through
// it. GetFullPathNameW comes first: it resolves the current folder, "." and
// "..", forward slashes, and drops trailing dots and spaces as Windows always
// has, which an extended path would keep ("out." names "out").
std::wstring openable(const wchar_t* path) {
  if (is_extended(path)) return path;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;  // the open fails, and is reported
    if (n < full.size()) {
      full.resize(n);
      return extended_form(full);
    }
    full.resize(n);  // too small: n is the size it needs, its NUL included
  }
}

// The 128-bit file ID where the system has it (ReFS needs all of it), else
// the older 64-bit index as its low half.
bool identify(HANDLE h, file_identity& id) {
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0) {
    id.volume = info.VolumeSerialNumber;
    std::memcpy(id.id, info.FileId.Identifier, sizeof id.id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old{};
  if (GetFileInformationByHandle(h, &old) == 0) return false;
  id.volume = old.dwVolumeSerialNumber;
  const std::uint64_t index = std::uint64_t{old.nFileIndexHigh} << 32 | old.nFileIndexLow;
  std::memset(id.id, 0, sizeof id.id);
  std::memcpy(id.id, &index, sizeof index);
  return true;
}

}  // namespace

// The wide-character calls open any name Windows allows, whatever the
// ANSI code page.
std::FILE* open_source(const arg_char* path) { return _wfopen(openable(path).c_str(), L"rb"); }

std::FILE* open_destination(const arg_char* path) { return _wfopen(openable(path).c_str(), L"wb"); }

// Windows names one file in many ways (letter case, short names, slashes),
// so compare the volume and the file ID instead of the names.
bool is_same_file(std::FILE* src, const arg_char* path) {
  file_identity a{};
  file_identity b{};
  const auto src_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(src)));
  if (GetFileType(src_handle) != FILE_TYPE_DISK || !identify(src_handle, a)) return false;
  const HANDLE dst =
      CreateFileW(openable(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool known = identify(dst, b);
  if (dst != INVALID_HANDLE_VALUE) CloseHandle(dst);
  return known && same_identity(a, b);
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
