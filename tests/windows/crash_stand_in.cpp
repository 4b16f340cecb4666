// A stand-in for a program, for the tests of convert.cmd: it leaves a
// file beside itself, its own name with ".ran" after it, that tells it
// ran, and ends as a program stopped by Ctrl-C or a crash does on
// Windows, with a status that is negative as a signed number
// (0xC000013A), whatever it is given.
#include <windows.h>

#include <string>

int main() {
  std::wstring mark(MAX_PATH, L'\0');
  mark.resize(GetModuleFileNameW(nullptr, mark.data(), MAX_PATH));
  mark += L".ran";
  const HANDLE h = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  ExitProcess(0xC000013AU);
}
