#include "platform.hpp"

#ifdef _WIN32
#error "the Windows platform layer is not written yet"
#else

#include <sys/stat.h>

namespace unref {

std::FILE* open_source(const arg_char* path) { return std::fopen(path, "rb"); }

std::FILE* open_destination(const arg_char* path) { return std::fopen(path, "wb"); }

// Only a regular file is emptied by opening it for writing; devices such
// as a terminal named twice are no danger.
bool is_same_file(std::FILE* src, const arg_char* path) {
  struct stat a {};
  struct stat b {};
  if (fstat(fileno(src), &a) != 0 || stat(path, &b) != 0) return false;
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void put_path(const arg_char* path) { std::fputs(path, stdout); }

}  // namespace unref

int main(int argc, char** argv) { return unref::run(argc, argv); }

#endif
