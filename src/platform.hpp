// The one place that knows how the operating system names and opens files.
// Everything else sees only standard streams and `arg_char` strings.
#pragma once

#include <cstdio>

#include "failure.hpp"
#ifndef _WIN32
#include "posix_decisions.hpp"
#endif

namespace unref {

#ifdef _WIN32
using arg_char = wchar_t;  // Windows passes arguments as UTF-16
struct source_facts {};    // Windows examines the source where it compares
#else
using arg_char = char;
using source_facts = posix_file;  // what fstat said of the open source
#endif

// The open source, and what was learnt of it as it was opened, for the
// comparison with the destination.
struct source_file {
  std::FILE* stream = nullptr;
  source_facts facts{};
};

// Opens the source for binary reading into `src`. failure::open_source
// when it can't be opened or examined, or is a folder; on POSIX systems
// failure::open_destination, before anything is opened, when both paths
// name one FIFO, which a reader would wait on for ever (the only writer
// would be this program).
failure open_source(const arg_char* path, const arg_char* dst_path, source_file& src);

// Opens the destination for binary writing, once: created if it doesn't
// exist, then compared with the source, and emptied only when it is
// another file. nullptr when it can't be opened, is that very file (not
// merely an equal path string), or can't be told from it, since a wrong
// "another file" would empty the source.
std::FILE* open_destination(const source_file& src, const arg_char* path);

// Writes a path, as it was given, to standard output.
void put_path(const arg_char* path);

// The program's own entry point, called by the platform's `main`.
int run(int argc, arg_char** argv);

}  // namespace unref
