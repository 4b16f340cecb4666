// A stand-in for UNREF.exe, for the tests of convert.cmd: it ends as a
// program stopped by Ctrl-C or a crash does on Windows, with a status
// that is negative as a signed number (0xC000013A), whatever it is given.
#include <windows.h>

int main() { ExitProcess(0xC000013AU); }
