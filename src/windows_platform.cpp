// Windows: opening both files by their full wide-character paths, the
// same-file check on what is open, printing a path, and the entry point.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // FILE_ID_INFO
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "platform.hpp"
#include "windows_decisions.hpp"

namespace unref {
namespace {

// The text a Windows call fills in, given a buffer and its size; while
// the buffer is too small, the call gives the size it needs, its NUL
// included, and is asked again. nullopt when the call fails.
template <class Fill>
std::optional<std::wstring> filled(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = fill(text.data(), static_cast<DWORD>(text.size()));
    if (n == 0) return std::nullopt;
    const bool fits = n < text.size();
    text.resize(n);
    if (fits) return text;
  }
}

// Every path is opened in its full, extended form, whatever its length, so
// that long names take the way all names take and every test goes through
// it. GetFullPathNameW comes first: it resolves the current folder, "." and
// "..", forward slashes, and drops trailing dots and spaces as Windows always
// has, which an extended path would keep ("out." names "out").
std::wstring openable(const wchar_t* path) {
  if (is_extended(path)) return path;
  const auto full = filled(
      [path](wchar_t* buf, DWORD size) { return GetFullPathNameW(path, size, buf, nullptr); });
  return full ? extended_form(*full) : path;  // a failure here is the open's, and reported
}

// The 128-bit file ID where the system has it (ReFS needs all of it), else
// the older 64-bit index as its low half.
std::optional<file_identity> identify(HANDLE h) {
  file_identity id{};
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0) {
    id.volume = info.VolumeSerialNumber;
    std::memcpy(id.id, info.FileId.Identifier, sizeof id.id);
    return id;
  }
  BY_HANDLE_FILE_INFORMATION old{};
  if (GetFileInformationByHandle(h, &old) == 0) return std::nullopt;
  id.volume = old.dwVolumeSerialNumber;
  const std::uint64_t index = std::uint64_t{old.nFileIndexHigh} << 32 | old.nFileIndexLow;
  std::memcpy(id.id, &index, sizeof index);
  return id;
}

// What the same-file check needs of an open file, asked once. GetFileType
// gives FILE_TYPE_UNKNOWN both for a type it doesn't know and when it
// fails; only the error tells the two apart.
windows_file examine(HANDLE h) {
  using kind = windows_file::kind;
  SetLastError(NO_ERROR);
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return {kind::disk, identify(h)};
    case FILE_TYPE_CHAR:
      return {kind::character, std::nullopt};
    case FILE_TYPE_PIPE:
      return {kind::pipe, std::nullopt};
    default:
      return {GetLastError() == NO_ERROR ? kind::unknown : kind::unexamined, std::nullopt};
  }
}

}  // namespace

// The wide-character calls open any name Windows allows, whatever the
// ANSI code page. A source that is a pipe is opened as a client, which
// waits for nothing: no pair of names needs refusing before the open. The
// source is examined where it is compared with the destination.
failure open_source(const arg_char* path, const arg_char* /*dst_path*/, source_file& src) {
  src.stream = _wfopen(openable(path).c_str(), L"rb");
  return src.stream != nullptr ? failure::none : failure::open_source;
}

namespace {

// The path Windows itself gives an open file, with its final name.
std::optional<std::wstring> final_path(HANDLE h) {
  return filled([h](wchar_t* buf, DWORD size) {
    return GetFinalPathNameByHandleW(h, buf, size, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  });
}

// An existing read-only, hidden or system file is refused: Windows' own
// open for writing refuses a read-only one, and the C library's
// create-always open a hidden or system one. (Wine, run as root, would
// write a read-only file, so the check is made here, not left to it.)
bool protected_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  constexpr DWORD refused = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  return GetFileInformationByHandle(h, &info) == 0 || (info.dwFileAttributes & refused) != 0;
}

bool empty_file(HANDLE h) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(h, start, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
}

// Whether the destination `dst`, just opened and examined as `d`, may be
// written: not when it may be the source, nor a protected disk file that
// was there before. The final paths are asked for only where the file IDs
// can't tell.
bool writable_destination(const source_file& src, HANDLE dst, const windows_file& d, bool existed) {
  const auto src_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(src.stream)));
  switch (writes_into_source(examine(src_handle), d)) {
    case answer::yes:
      return false;
    case answer::final_paths_tell:
      if (same_final_path(final_path(src_handle), final_path(dst))) return false;
      break;
    case answer::no:
      break;
  }
  return !(d.type == windows_file::kind::disk && existed && protected_file(dst));
}

// A binary stream that owns `h`, or nullptr, with `h` closed.
std::FILE* stream_of(HANDLE h) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* dst = _fdopen(fd, "wb");
  if (dst == nullptr) _close(fd);
  return dst;
}

}  // namespace

// The file is opened once, created if need be but not emptied, shared as
// the C library shares the files it opens, and what is open is compared
// with the source: whatever the path names a moment before or after, the
// file compared is the file emptied. Emptying comes last, after the stream
// is made, so that a destination refused with status 3 keeps its bytes. A
// named pipe is opened just once, as its server's one client; a pipe, the
// console or NUL is written as it is.
std::FILE* open_destination(const source_file& src, const arg_char* path) {
  const HANDLE h =
      CreateFileW(openable(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  const windows_file d = examine(h);
  if (!writable_destination(src, h, d, existed)) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* const dst = stream_of(h);
  // Only a disk file can be emptied; a pipe, the console or NUL is written
  // as it is.
  if (dst != nullptr && d.type == windows_file::kind::disk && !empty_file(h)) {
    std::fclose(dst);
    return nullptr;
  }
  return dst;
}

// A console shows the path through the wide console call; a pipe or file
// gets it in UTF-8, converted a piece at a time into a fixed buffer.
void put_path(const arg_char* path) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::size_t len = std::wcslen(path);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) != 0) {
    // The words before the path go first, whatever stdio holds back. (The
    // msvcrt this is built with holds nothing back for a console, so no
    // test can see this flush go.)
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
