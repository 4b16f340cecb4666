#include "windows_names.hpp"

#include <algorithm>
#include <cstring>

namespace unref {
namespace {

bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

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

bool same_identity(const file_identity& a, const file_identity& b) {
  const bool zero =
      std::all_of(std::begin(a.id), std::end(a.id), [](std::uint8_t x) { return x == 0; });
  return !zero && a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

}  // namespace unref
