// A named-pipe server of one instance, for the Windows tests: it makes
// \\.\pipe\NAME, says so by creating the file READY, takes one client,
// reads until the client closes, writes what it got to OUT and exits.
//   pipe_server.exe NAME OUT READY
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0,
                                       64 * 1024, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  std::FILE* ready = _wfopen(argv[3], L"wb");
  if (ready == nullptr) return 4;
  std::fclose(ready);
  if (ConnectNamedPipe(pipe, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) return 5;
  std::string got;
  char buf[64 * 1024];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) != 0 && n > 0) got.append(buf, n);
  CloseHandle(pipe);
  std::FILE* out = _wfopen(argv[2], L"wb");
  if (out == nullptr) return 6;
  const bool written = std::fwrite(got.data(), 1, got.size(), out) == got.size();
  return std::fclose(out) == 0 && written ? 0 : 7;
}
