// Which full paths get which extended form, and when two open files are
// one. Wine enforces no path length limit, so only these cases
// show that a long path would be opened in a form Windows accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "windows_decisions.hpp"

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
// case, and a path that can't be had can't tell them apart. A file that
// can't be examined or identified can't be told from the source either;
// a pipe, the console or NUL is never the disk file that is read.
TEST(WindowsWritesIntoSource, Cases) {
  using kind = unref::windows_file::kind;
  const unref::file_identity ntfs{0x1234, {7, 0, 0, 0, 1}};
  unref::file_identity refs_high = ntfs;
  refs_high.id[15] = 9;  // differs only above the 64-bit index
  unref::file_identity other_volume = ntfs;
  other_volume.volume = 0x5678;
  const unref::file_identity zero{0x1234, {}};
  const unref::file_identity zero_elsewhere{0x5678, {}};
  const auto disk = [](const unref::file_identity& id) {
    return unref::windows_file{kind::disk, id};
  };
  const unref::windows_file unidentified{kind::disk, std::nullopt};
  const unref::windows_file unexamined{kind::unexamined, std::nullopt};
  const unref::windows_file pipe{kind::pipe, std::nullopt};
  const unref::windows_file console{kind::character, std::nullopt};
  const unref::windows_file unknown{kind::unknown, std::nullopt};
  const std::optional<std::wstring> none;
  const std::wstring path = L"\\Device\\Mup\\server\\share\\a.txt";
  const std::wstring other_case = L"\\DEVICE\\MUP\\Server\\SHARE\\A.TXT";
  const std::wstring other_file = L"\\Device\\Mup\\server\\share\\b.txt";
  const struct {
    const char* what = nullptr;
    unref::windows_file a, b;
    std::optional<std::wstring> path_a, path_b;
    bool same = false;
  } cases[] = {
      {"the same ID", disk(ntfs), disk(ntfs), path, other_file, true},
      {"IDs that differ in the high half", disk(ntfs), disk(refs_high), path, path, false},
      {"another volume", disk(ntfs), disk(other_volume), path, path, false},
      {"zero IDs, equal final paths", disk(zero), disk(zero), path, path, true},
      {"zero IDs, final paths equal but for case", disk(zero), disk(zero), path, other_case, true},
      {"zero IDs, different final paths", disk(zero), disk(zero), path, other_file, false},
      {"zero IDs, one final path missing", disk(zero), disk(zero), path, none, true},
      {"zero IDs, both final paths missing", disk(zero), disk(zero), none, none, true},
      {"one zero ID, different final paths", disk(zero), disk(ntfs), path, other_file, false},
      {"one zero ID, equal final paths", disk(ntfs), disk(zero), path, path, true},
      {"zero IDs on two volumes", disk(zero), disk(zero_elsewhere), path, path, false},
      {"a source that can't be identified", unidentified, disk(ntfs), path, other_file, true},
      {"a destination that can't be identified", disk(ntfs), unidentified, path, other_file, true},
      {"a destination whose type can't be had", disk(ntfs), unexamined, path, other_file, true},
      {"a source whose type can't be had", unexamined, disk(ntfs), path, other_file, true},
      {"a pipe as the destination", disk(ntfs), pipe, path, path, false},
      {"the console as the destination", disk(ntfs), console, path, path, false},
      {"a destination of an unknown type", disk(ntfs), unknown, path, path, false},
      {"a pipe as the source", pipe, disk(ntfs), path, path, false},
  };
  for (const auto& c : cases) {
    bool same = true;
    switch (unref::writes_into_source(c.a, c.b)) {
      case unref::answer::no:
        same = false;
        break;
      case unref::answer::yes:
        break;
      case unref::answer::final_paths_tell:
        same = unref::same_final_path(c.path_a, c.path_b);
        break;
    }
    EXPECT_EQ(same, c.same) << c.what;
  }
}

}  // namespace
