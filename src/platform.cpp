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

// A Windows source that is a pipe is opened as a client, which waits for
// nothing: no pair of names needs refusing before the opens.
failure check_before_opening(const arg_char*, const arg_char*) { return failure::none; }

// The wide-character calls open any name Windows allows, whatever the
// ANSI code page.
std::FILE* open_source(const arg_char* path) { return _wfopen(openable(path).c_str(), L"rb"); }

std::FILE* open_destination(const arg_char* path) { return _wfopen(openable(path).c_str(), L"wb"); }

// Only a disk file can be emptied, and Windows names one in many ways
// (letter case, short names, slashes), so the volume and file ID are
// compared instead of the names. A destination that exists but can't be
// identified is refused. A pipe is never opened to look at it: that open
// would be a client's connection, taken from the program serving it.
bool may_be_source(std::FILE* src, const arg_char* path) {
  const auto src_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(src)));
  if (GetFileType(src_handle) != FILE_TYPE_DISK) return false;
  file_identity a{};
  file_identity b{};
  if (!identify(src_handle, a)) return true;
  const std::wstring dst_path = openable(path);
  if (is_pipe_path(dst_path)) return false;
  const HANDLE dst =
      CreateFileW(dst_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dst == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  const bool disk = GetFileType(dst) == FILE_TYPE_DISK;
  const bool known = !disk || identify(dst, b);
  CloseHandle(dst);
  return !known || (disk && same_identity(a, b));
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

#include <cerrno>
#include <csignal>

namespace unref {
namespace {

// Whether `path` may name `file`: true when it does, and also when that
// can't be told, which is never taken for "another file". A path that
// doesn't exist, or has a part that isn't a folder, names nothing yet: its
// open fails, or creates a new file.
bool may_name(const char* path, const struct stat& file) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

}  // namespace

// Opening a FIFO to read waits for a writer, so a FIFO named twice is
// refused before the source is opened, whether or not a writer is there.
failure check_before_opening(const arg_char* src_path, const arg_char* dst_path) {
  struct stat src {};
  if (stat(src_path, &src) != 0) return failure::open_source;
  return S_ISFIFO(src.st_mode) && may_name(dst_path, src) ? failure::open_destination
                                                          : failure::none;
}

// A folder opens for reading here, yet can never be read: it is refused as
// it is on Windows, before the destination is created or emptied.
std::FILE* open_source(const arg_char* path) {
  std::FILE* src = std::fopen(path, "rb");
  struct stat st {};
  if (src != nullptr && (fstat(fileno(src), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(src);
    return nullptr;
  }
  return src;
}

std::FILE* open_destination(const arg_char* path) { return std::fopen(path, "wb"); }

// Opening a regular file for writing empties it, and a FIFO read and
// written by the same process waits for itself for ever. Devices such as a
// terminal or /dev/null named twice are no danger.
bool may_be_source(std::FILE* src, const arg_char* path) {
  struct stat st {};
  if (fstat(fileno(src), &st) != 0) return true;
  return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && may_name(path, st);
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
