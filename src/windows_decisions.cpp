/*
 * Builds extended paths and judges whether a write to one examined file would reach another. The
 * judgement has two steps: writes_into_source goes by type, volume and ID, and same_final_path is
 * needed only after final_paths_tell. A disk file's missing identity, or a missing path, counts as
 * the same file.
 */
#include "windows_decisions.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>

namespace unref {
namespace {

// substr clamps the count, so a string shorter than the prefix compares unequal.
bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_zero(const file_identity& f) {
  return std::all_of(std::begin(f.id), std::end(f.id), [](std::uint8_t x) { return x == 0; });
}

// A letter in one case, for comparing names as Windows does.
wchar_t fold(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c))); }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

bool is_extended(std::wstring_view path) {
  return starts_with(path, L"\\\\?\\") || starts_with(path, L"\\??\\");
}

std::wstring extended_form(std::wstring_view full) {
  if (is_extended(full) || starts_with(full, L"\\\\.\\")) return std::wstring(full);
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
  if (full.size() >= 3 && is_drive_letter(full[0]) && full[1] == L':' && full[2] == L'\\')
    return L"\\\\?\\" + std::wstring(full);
  return std::wstring(full);
}

answer writes_into_source(const windows_file& src, const windows_file& dst) {
  using kind = windows_file::kind;
  // Tested before the disk check, which would answer no for an unexamined file.
  if (src.type == kind::unexamined || dst.type == kind::unexamined) return answer::yes;
  if (src.type != kind::disk || dst.type != kind::disk) return answer::no;
  if (!src.id || !dst.id) return answer::yes;
  if (src.id->volume != dst.id->volume) return answer::no;
  // One zero ID is enough to make the comparison below meaningless.
  if (is_zero(*src.id) || is_zero(*dst.id)) return answer::final_paths_tell;
  return std::memcmp(src.id->id, dst.id->id, sizeof src.id->id) == 0 ? answer::yes : answer::no;
}

bool same_final_path(const std::optional<std::wstring>& a, const std::optional<std::wstring>& b) {
  if (!a || !b) return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

}  // namespace unref
