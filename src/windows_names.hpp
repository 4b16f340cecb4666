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

// Whether the file IDs alone decide whether two identities are one file:
// both are non-zero. Otherwise the files' final paths are needed.
bool ids_decide(const file_identity& a, const file_identity& b);

// Whether two open disk files, by their identities and their final paths
// (nullopt where a path can't be had), may be one file: true when they are,
// and when that can't be told. Some network file systems give every file
// an ID of zero; then the final paths decide, compared without letter
// case, and a missing one can't tell.
bool may_be_same_file(const file_identity& a, const file_identity& b,
                      const std::optional<std::wstring>& final_a,
                      const std::optional<std::wstring>& final_b);

}  // namespace unref
