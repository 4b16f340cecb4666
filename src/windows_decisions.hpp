// How Windows names and identifies files, as pure functions on plain data,
// so that they build and are tested on any system. Only the Windows half
// of the platform file uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace unref {

// Whether `path` is already in an extended form (\\?\ or \??\), which
// Windows takes literally: it must not be normalised again.
bool is_extended(std::wstring_view path);

// The extended form of a full path, as GetFullPathNameW gives it, which
// opens whatever the path's length: \\?\ before a drive path, \\?\UNC\ in
// place of the \\ of a \\server\share path. A device (\\.\NUL, \\.\COM1),
// an extended path and anything else are left as they are.
std::wstring extended_form(std::wstring_view full);

// What identifies a file on Windows: its volume's serial number and its
// file ID (128 bits on ReFS; the 64-bit index of older calls is the low half).
struct file_identity {
  std::uint64_t volume;
  std::uint8_t id[16];
};

// What the platform file learns of an open file: its type, as
// GetFileType says (unexamined when that call fails), and a disk file's
// identity (nullopt when it can't be read).
struct windows_file {
  enum class kind { disk, character, pipe, unknown, unexamined };
  kind type = kind::unexamined;
  std::optional<file_identity> id;
};

// Whether writing `dst` would change what is read from `src`: yes for one
// disk file, by its volume and file ID, and when either file can't be
// examined or identified; no for another disk file, and for a pipe, the
// console or NUL, which are written as they are. Some network file
// systems give every file an ID of zero: there the files' final paths
// tell, by same_final_path.
enum class answer { no, yes, final_paths_tell };
answer writes_into_source(const windows_file& src, const windows_file& dst);

// Whether two final paths, where writes_into_source leaves it to them,
// name one file: equal in any letter case; a path that can't be had
// (nullopt) can't tell the two apart.
bool same_final_path(const std::optional<std::wstring>& a, const std::optional<std::wstring>& b);

}  // namespace unref
