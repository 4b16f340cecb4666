// Which full paths get which extended form, and when two open files are
// one. Wine enforces no path length limit, so only these cases
// show that a long path would be opened in a form Windows accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "windows_names.hpp"

namespace {

std::string narrow(const std::wstring& w) { return {w.begin(), w.end()}; }  // ASCII cases only

TEST(ExtendedForm, Cases) {
  const std::wstring long_name = L"C:\\" + std::wstring(300, L'd') + L"\\f.txt";
  const struct {
    std::wstring full;
    std::wstring extended;
  } cases[] = {
      {L"C:\\dir\\f.txt", L"\\\\?\\C:\\dir\\f.txt"},
      {L"z:\\", L"\\\\?\\z:\\"},  // a volume's root keeps its backslash
      {long_name, L"\\\\?\\" + long_name},
      {L"\\\\server\\share\\dir\\f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt"},
      {L"\\\\?\\C:\\dir\\f.txt", L"\\\\?\\C:\\dir\\f.txt"},
      {L"\\\\?\\UNC\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
      {L"\\??\\C:\\dir\\f.txt", L"\\??\\C:\\dir\\f.txt"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {L"\\\\.\\COM1", L"\\\\.\\COM1"},
      {L"1:\\dir", L"1:\\dir"},
      {L"C:", L"C:"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::extended_form(c.full), c.extended) << narrow(c.full);
}

TEST(ExtendedForm, AlreadyExtended) {
  EXPECT_TRUE(unref::is_extended(L"\\\\?\\C:\\x"));
  EXPECT_TRUE(unref::is_extended(L"\\??\\C:\\x"));
  EXPECT_FALSE(unref::is_extended(L"\\\\.\\NUL"));
  EXPECT_FALSE(unref::is_extended(L"C:\\x"));
  EXPECT_FALSE(unref::is_extended(L"\\\\server\\share"));
}

// Two open disk files are one when their volume and file ID are. An ID of
// zero identifies nothing, so then their final paths decide, in any letter
// case, and a path that can't be had can't tell them apart.
TEST(MayBeSameFile, Cases) {
  const unref::file_identity ntfs{0x1234, {7, 0, 0, 0, 1}};
  unref::file_identity refs_high = ntfs;
  refs_high.id[15] = 9;  // differs only above the 64-bit index
  unref::file_identity other_volume = ntfs;
  other_volume.volume = 0x5678;
  const unref::file_identity zero{0x1234, {}};
  const unref::file_identity zero_elsewhere{0x5678, {}};
  const std::optional<std::wstring> none;
  const std::wstring path = L"\\Device\\Mup\\server\\share\\a.txt";
  const std::wstring other_case = L"\\DEVICE\\MUP\\Server\\SHARE\\A.TXT";
  const std::wstring other_file = L"\\Device\\Mup\\server\\share\\b.txt";
  const struct {
    const char* what = nullptr;
    unref::file_identity a{}, b{};
    std::optional<std::wstring> path_a, path_b;
    bool same = false;
  } cases[] = {
      {"the same ID", ntfs, ntfs, path, other_file, true},
      {"IDs that differ in the high half", ntfs, refs_high, path, path, false},
      {"another volume", ntfs, other_volume, path, path, false},
      {"zero IDs, equal final paths", zero, zero, path, path, true},
      {"zero IDs, final paths equal but for case", zero, zero, path, other_case, true},
      {"zero IDs, different final paths", zero, zero, path, other_file, false},
      {"zero IDs, one final path missing", zero, zero, path, none, true},
      {"zero IDs, both final paths missing", zero, zero, none, none, true},
      {"one zero ID, different final paths", zero, ntfs, path, other_file, false},
      {"one zero ID, equal final paths", ntfs, zero, path, path, true},
      {"zero IDs on two volumes", zero, zero_elsewhere, path, path, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unref::may_be_same_file(c.a, c.b, c.path_a, c.path_b), c.same) << c.what;
}

}  // namespace
