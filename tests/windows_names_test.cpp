// Which full paths get which extended form, and when two file identities
// are one file. Wine enforces no path length limit, so only these cases
// show that a long path would be opened in a form Windows accepts.
#include <gtest/gtest.h>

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

// A pipe is never opened to see whether it is the source: the open would
// be a client's connection.
TEST(PipePath, Cases) {
  const struct {
    std::wstring full;
    bool pipe;
  } cases[] = {
      {L"\\\\.\\pipe\\name", true},
      {L"\\\\.\\PIPE\\name", true},
      {L"\\\\?\\Pipe\\name", true},
      {L"\\??\\pipe\\name", true},
      {L"\\\\.\\pipe\\", true},
      {L"\\\\.\\pipes\\name", false},
      {L"\\\\.\\pipe", false},
      {L"\\\\.\\NUL", false},
      {L"\\\\?\\C:\\pipe\\name", false},
      {L"\\\\?\\UNC\\server\\pipe\\name", true},
      {L"\\\\?\\unc\\server\\PIPE\\name", true},
      {L"\\\\?\\UNC\\server\\share\\pipe\\name", false},
      {L"\\\\?\\UNC\\pipe", false},
      {L"\\\\server\\pipe\\name", false},
      {L"C:\\pipe\\name", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::is_pipe_path(c.full), c.pipe) << narrow(c.full);
}

TEST(SameIdentity, Cases) {
  const unref::file_identity ntfs{0x1234, {7, 0, 0, 0, 1}};
  unref::file_identity refs_high = ntfs;
  refs_high.id[15] = 9;  // differs only above the 64-bit index
  unref::file_identity other_volume = ntfs;
  other_volume.volume = 0x5678;
  const unref::file_identity zero{0x1234, {}};
  EXPECT_TRUE(unref::same_identity(ntfs, ntfs));
  EXPECT_FALSE(unref::same_identity(ntfs, refs_high));
  EXPECT_FALSE(unref::same_identity(ntfs, other_volume));
  EXPECT_FALSE(unref::same_identity(zero, zero));  // a zero ID names no file
}

}  // namespace
