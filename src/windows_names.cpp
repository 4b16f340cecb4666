/*
 * Builds extended paths and tells whether two file identities may be one file. may_be_same_file
 * narrows the question in order: volume, then IDs, then final paths, each reached only when the
 * one before leaves it open. Nothing here calls the system; the caller supplies the paths.
 */
#include "windows_names.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>

namespace unref {
namespace {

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
  // C:\a becomes \\?\C:\a, while C:a has no backslash in third place and is returned unchanged.
  if (full.size() >= 3 && is_drive_letter(full[0]) && full[1] == L':' && full[2] == L'\\')
    return L"\\\\?\\" + std::wstring(full);
  return std::wstring(full);
}

bool ids_decide(const file_identity& a, const file_identity& b) {
  return !is_zero(a) && !is_zero(b);
}

bool may_be_same_file(const file_identity& a, const file_identity& b,
                      const std::optional<std::wstring>& final_a,
                      const std::optional<std::wstring>& final_b) {
  // Differing volumes settle it even when an ID is zero.
  if (a.volume != b.volume) return false;
  if (ids_decide(a, b)) return std::memcmp(a.id, b.id, sizeof a.id) == 0;
  // Reached only with a zero ID on a shared volume, so nothing is left to separate the files.
  if (!final_a || !final_b) return true;
  // Given both ends, std::equal returns false for paths of different lengths, so a prefix doesn't
  // match.
  return std::equal(final_a->begin(), final_a->end(), final_b->begin(), final_b->end(),
                    [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

}  // namespace unref
