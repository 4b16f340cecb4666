// CPU time of the copy loop alone, without the kernel's share: copies a
// file held in memory through copy_chunks into a sink that keeps nothing,
// ROUNDS times, and prints the median and the lowest CPU time of a round,
// each labelled.
//   cpu_bench FILE [ROUNDS]
// Two builds of it, run in turn on the same file, compare two versions of
// the loop more finely than the wall time of whole runs can.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "copy.hpp"

namespace {

struct memory_source {
  const std::string* data = nullptr;
  std::size_t pos = 0;

  static ssize_t read(void* cookie, char* buf, std::size_t size) {
    auto& s = *static_cast<memory_source*>(cookie);
    const std::size_t n = std::min(size, s.data->size() - s.pos);
    std::copy_n(s.data->data() + s.pos, n, buf);
    s.pos += n;
    return static_cast<ssize_t>(n);
  }
};

ssize_t discard(void* /*cookie*/, const char* /*bytes*/, std::size_t size) {
  return static_cast<ssize_t>(size);
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: cpu_bench FILE [ROUNDS]\n", stderr);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    memory_source src{&data};
    std::FILE* in = fopencookie(&src, "rb", {&memory_source::read, nullptr, nullptr, nullptr});
    std::FILE* out = fopencookie(nullptr, "wb", {nullptr, &discard, nullptr, nullptr});
    // Unbuffered, a cookie stream would be called a byte at a time; with a
    // block-sized buffer each whole block goes straight through.
    std::setvbuf(in, nullptr, _IOFBF, std::size_t{64} * 1024);
    std::setvbuf(out, nullptr, _IOFBF, std::size_t{64} * 1024);
    const double start = cpu_ms();
    const unref::failure result = unref::copy_chunks(in, out);
    times.push_back(cpu_ms() - start);
    std::fclose(in);
    std::fclose(out);
    if (result != unref::failure::none) return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("copy loop CPU time over %d rounds: median %.2f ms, lowest %.2f ms\n", rounds,
              times[times.size() / 2], times.front());
}
