// Writes the benchmark's inputs: deterministic pseudo-random text of a
// given kind and size, so nothing large needs to be kept in the repository.
//   gen typical|plain|dense|oneline SIZE PATH
//   gen small COUNT DIR        (COUNT files of 4 KiB of typical text)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Starts at a fixed value and is advanced by each draw, so the same arguments give the same bytes.
// Adding, dropping or reordering a draw changes all the text after it.
std::uint64_t state = 0x139155;

std::uint64_t next() {  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// n must not be 0, as it is the divisor.
std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

const char* const refs[] = {"&#139;", "&amp;#139;", "&#155;", "&amp;#155;"};
const char* const others[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#160;", "&#140;"};

// Appends one word: an entity in entity_percent of cases, half of them from refs, otherwise 2 to
// 10 letters. With amp_allowed false the test makes no draw and no '&' can appear.
void word(std::string& out, unsigned entity_percent, bool amp_allowed) {
  if (amp_allowed && below(100) < entity_percent) {
    out += below(2) == 0 ? refs[below(std::size(refs))] : others[below(std::size(others))];
    return;
  }
  const std::size_t len = 2 + below(9);
  for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('a' + below(26));
}

// Text of `size` bytes. line_max 0 means one single line.
std::string text(std::size_t size, unsigned entity_percent, bool amp_allowed,
                 std::size_t line_max) {
  std::string out;
  out.reserve(size + 256);
  std::size_t line_len = 40 + below(81);
  std::size_t line_start = 0;
  while (out.size() < size) {
    word(out, entity_percent, amp_allowed);
    // Tested only after a whole word, so a line can pass line_len by up to 10 bytes: 119 bytes, a
    // space and a 10-byte word make 130 where line_len is 120.
    if (line_max != 0 && out.size() - line_start >= line_len) {
      out += below(3) == 0 ? "\r\n" : "\n";
      line_start = out.size();
      // A nonzero line_max must be at least 40, or the subtraction gives 0 or wraps; 120 gives
      // lengths from 40 to 120.
      line_len = 40 + below(line_max - 39);
    } else {
      out += ' ';
    }
  }
  // The loop overshoots by a few bytes; the cut may split an entity or a "\r\n".
  out.resize(size);
  return out;
}

bool save(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: gen typical|plain|dense|oneline SIZE PATH | gen small COUNT DIR\n", stderr);
    return 2;
  }
  const std::string kind = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  const std::string path = argv[3];
  bool ok = true;
  if (kind == "typical")
    ok = save(path, text(n, 2, true, 120));
  else if (kind == "plain")
    ok = save(path, text(n, 0, false, 120));
  else if (kind == "dense")
    ok = save(path, text(n, 85, true, 120));
  else if (kind == "oneline")
    ok = save(path, text(n, 2, true, 0));
  else if (kind == "small") {
    // The generator's state runs on from file to file, so their texts differ. The first failure
    // ends the loop, leaving the earlier files in place.
    for (std::size_t i = 0; i < n && ok; ++i)
      ok = save(path + "/f" + std::to_string(i) + ".txt", text(4096, 2, true, 120));
  } else {
    std::fprintf(stderr, "gen: unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (!ok) std::fprintf(stderr, "gen: can't write %s\n", path.c_str());
  return ok ? 0 : 1;
}
