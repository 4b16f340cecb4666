// The one place that knows how the operating system names and opens files.
// Everything else sees only standard streams and `arg_char` strings.
#pragma once

#include <cstdio>

#include "failure.hpp"

namespace unref {

#ifdef _WIN32
using arg_char = wchar_t;  // Windows passes arguments as UTF-16
#else
using arg_char = char;
#endif

// What must be refused before either file is opened: failure::open_destination
// when the two paths name one FIFO, which a reader would wait on for ever
// (the only writer would be this program), failure::open_source when the
// source can't be examined, else failure::none.
failure check_before_opening(const arg_char* src_path, const arg_char* dst_path);

// Opens the source for binary reading; nullptr when it can't be opened or
// examined, or is a folder.
std::FILE* open_source(const arg_char* path);

// Opens the destination for binary writing, once: created if it doesn't
// exist, then compared with the file that `src` reads, and emptied only
// when it is another file. nullptr when it can't be opened, is that very
// file (not merely an equal path string), or can't be told from it, since
// a wrong "another file" would empty the source.
std::FILE* open_destination(std::FILE* src, const arg_char* path);

// Writes a path, as it was given, to standard output.
void put_path(const arg_char* path);

// The program's own entry point, called by the platform's `main`.
int run(int argc, arg_char** argv);

}  // namespace unref
