#include "windows_names.hpp"

#include <algorithm>
#include <cstring>

namespace unref {
namespace {

bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The first five characters of `s`, ASCII letters in lower case.
std::wstring lower(std::wstring_view s) {
  std::wstring out(s.substr(0, 5));
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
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

bool is_pipe_path(std::wstring_view full) {
  std::wstring_view rest;
  if (starts_with(full, L"\\\\.\\") || is_extended(full)) rest = full.substr(4);
  if (starts_with(lower(rest), L"unc\\")) {  // \\server\pipe\NAME, another machine's pipe
    rest = rest.substr(4);
    const auto server_end = rest.find(L'\\');
    rest = server_end == std::wstring_view::npos ? L"" : rest.substr(server_end + 1);
  }
  return starts_with(lower(rest), L"pipe\\");
}

bool same_identity(const file_identity& a, const file_identity& b) {
  const bool zero =
      std::all_of(std::begin(a.id), std::end(a.id), [](std::uint8_t x) { return x == 0; });
  return !zero && a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

}  // namespace unref
