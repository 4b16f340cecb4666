// Feeds arbitrary bytes through the program's own copy loop, over memory
// streams, and aborts when the result differs from the whole-file model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "copy.hpp"
#include "model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // fmemopen wants at least one byte of storage even for an empty stream.
  std::string storage = input.empty() ? std::string(1, '\0') : input;
  std::FILE* src = fmemopen(storage.data(), input.size(), "rb");
  if (src == nullptr && input.empty()) return 0;
  if (src == nullptr) std::abort();
  char* out = nullptr;
  std::size_t out_len = 0;
  std::FILE* dst = open_memstream(&out, &out_len);
  if (dst == nullptr) std::abort();

  const unref::failure f = unref::copy_chunks(src, dst);
  std::fclose(src);
  if (std::fclose(dst) != 0 || f != unref::failure::none) std::abort();

  const std::string expected = restore_whole(input);
  if (out_len != expected.size() || std::memcmp(out, expected.data(), out_len) != 0) {
    std::fprintf(stderr, "output differs from the whole-file model (%zu vs %zu bytes)\n",
                 out_len, expected.size());
    std::abort();
  }
  std::free(out);
  return 0;
}
