// The driver: checks the command line, opens both files, runs the copy loop
// and turns its outcome into a message and an exit status.
#include <cstdio>

#include "copy.hpp"
#include "platform.hpp"

namespace unref {
namespace {

constexpr const char* program = "UNREF";

// Reports `f` on standard output and returns its exit status. `path` is the
// file that could not be opened, where there is one.
int report(failure f, const arg_char* path) {
  switch (f) {
    case failure::none:
      return 0;
    case failure::usage:
      std::printf("usage: %s <srcfile> <destfile>\n", program);
      return 1;
    case failure::open_source:
    case failure::open_destination:
      std::printf("%s: can't open[", program);
      put_path(path);
      std::fputs("]\n", stdout);
      return f == failure::open_source ? 2 : 3;
    case failure::read:
      std::printf("%s: can't read\n", program);
      return 4;
    case failure::write:
      std::printf("%s: can't write\n", program);
      return 5;
  }
  return 5;
}

// The close is the destination's last write: the stream is unbuffered,
// yet a file system that defers its write errors (NFS, a full thin disk)
// reports them only now.
bool close_destination(std::FILE* dst) { return std::fclose(dst) == 0; }

failure copy_file(const source_file& src, const arg_char* dst_path) {
  std::FILE* dst = open_destination(src, dst_path);
  if (dst == nullptr) return failure::open_destination;
  // The copy loop reads and writes in large blocks of its own; stream
  // buffers would only copy every byte once more.
  std::setvbuf(src.stream, nullptr, _IONBF, 0);
  std::setvbuf(dst, nullptr, _IONBF, 0);
  const failure f = copy_chunks(src.stream, dst);
  const bool closed = close_destination(dst);
  return f == failure::none && !closed ? failure::write : f;
}

}  // namespace

int run(int argc, arg_char** argv) {
  if (argc != 3) return report(failure::usage, nullptr);
  source_file src;
  const failure opened = open_source(argv[1], argv[2], src);
  if (opened != failure::none)
    return report(opened, opened == failure::open_source ? argv[1] : argv[2]);
  const failure f = copy_file(src, argv[2]);
  std::fclose(src.stream);
  return report(f, argv[2]);
}

}  // namespace unref
