// The single-pass reference filter the benchmark holds UNREF against: the
// same replacements made the plainest fast way, with no chunks and no
// passes. It reads 64 KiB blocks, finds each '&' with memchr, compares
// the bytes there with the texts of its rules, and writes 64 KiB blocks.
// Its result is the whole-file one (no text begins another and each
// begins with its only '&', so one scan finds what a pass a rule finds),
// which bench/run.sh checks against UNREF's.
//   onepass SRC DEST
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t block = std::size_t{64} * 1024;
constexpr std::size_t longest = 10;

struct rule {
  std::string_view text;
  char code;
};
constexpr rule rules[] = {
    {"&amp;#139;", '\x8B'}, {"&#139;", '\x8B'}, {"&amp;#155;", '\x9B'}, {"&#155;", '\x9B'}};

char in[longest + block];
char out[2 * block];

// The rule whose text the n bytes at p begin with, or nullptr.
const rule* match(const char* p, std::size_t n) {
  for (const rule& r : rules)
    if (n >= r.text.size() && std::memcmp(p, r.text.data(), r.text.size()) == 0) return &r;
  return nullptr;
}

struct output {
  std::FILE* f = nullptr;
  std::size_t len = 0;
  bool ok = true;

  void flush() {
    ok = ok && std::fwrite(out, 1, len, f) == len;
    len = 0;
  }
  void put(const char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t room = block - len;
      const std::size_t k = n < room ? n : room;
      std::memcpy(out + len, p, k);
      len += k;
      p += k;
      n -= k;
      if (len == block) flush();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  std::FILE* src = std::fopen(argv[1], "rb");
  std::FILE* dst = src != nullptr ? std::fopen(argv[2], "wb") : nullptr;
  if (dst == nullptr) return 2;
  std::setvbuf(src, nullptr, _IONBF, 0);
  std::setvbuf(dst, nullptr, _IONBF, 0);
  output o{dst};
  std::size_t kept = 0;  // bytes carried in front of the next block
  for (;;) {
    const std::size_t got = std::fread(in + kept, 1, block, src);
    const bool last = got < block;
    const char* p = in;
    const char* const end = in + kept + got;
    for (;;) {
      const auto* amp = static_cast<const char*>(std::memchr(p, '&', end - p));
      if (amp == nullptr) {
        o.put(p, end - p);
        p = end;
        break;
      }
      const auto n = static_cast<std::size_t>(end - amp);
      if (n < longest && !last) {  // the rest may complete a reference
        o.put(p, amp - p);
        p = amp;
        break;
      }
      const rule* r = match(amp, n);
      if (r == nullptr) {
        o.put(p, amp + 1 - p);
        p = amp + 1;
        continue;
      }
      o.put(p, amp - p);
      o.put(&r->code, 1);
      p = amp + r->text.size();
    }
    kept = static_cast<std::size_t>(end - p);
    std::memmove(in, p, kept);
    if (last) break;
  }
  o.flush();
  const bool read_ok = std::ferror(src) == 0;
  return std::fclose(dst) == 0 && o.ok && read_ok ? 0 : 5;
}
