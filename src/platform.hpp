// The one place that knows how the operating system names and opens files.
// Everything else sees only standard streams and `arg_char` strings.
#pragma once

#include <cstdio>

namespace unref {

#ifdef _WIN32
using arg_char = wchar_t;  // Windows passes arguments as UTF-16
#else
using arg_char = char;
#endif

// Opens the source for binary reading; nullptr when it can't be opened.
std::FILE* open_source(const arg_char* path);

// Opens the destination for binary writing, created or emptied.
std::FILE* open_destination(const arg_char* path);

// Whether `path` names the very file that `src` reads (not merely an equal
// path string), so that opening it for writing would empty the source.
bool is_same_file(std::FILE* src, const arg_char* path);

// Writes a path, as it was given, to standard output.
void put_path(const arg_char* path);

// The program's own entry point, called by the platform's `main`.
int run(int argc, arg_char** argv);

}  // namespace unref
