#include "unref.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace unref {
namespace {

// The rules, in the order they run. The table ends at the first empty slot.
constexpr char ref_patterns[5][16] = {
    "&amp;#139;", "&#139;", "&amp;#155;", "&#155;", "",
};
constexpr std::int32_t ref_codes[5] = {139, 139, 155, 155, 0};

static_assert(std::size(ref_patterns) == std::size(ref_codes));

constexpr bool live(std::size_t rule) {
  return rule < std::size(ref_patterns) && ref_patterns[rule][0] != '\0';
}

// Every rule replaces a text of at least six bytes by one byte, so no pass
// ever makes the text longer: whatever fits in line_buf fits in out_buf,
// and the copy back fits in line_buf. No bound check is needed below.
// The held-back tail of a chunk relies on longest_ref being the longest.
constexpr bool rules_only_shrink() {
  std::size_t longest = 0;
  for (std::size_t i = 0; live(i); ++i) {
    const std::string_view p = ref_patterns[i];
    if (p.size() < 2) return false;
    if (p.size() > longest) longest = p.size();
  }
  return longest == longest_ref;
}
static_assert(rules_only_shrink());

// Leftmost occurrence of `pattern` in [from, end), or nullptr. Candidates
// are found with memchr on the first byte, which is fast on text that
// rarely holds it.
const char* find(const char* from, const char* end, std::string_view pattern) {
  const std::size_t n = pattern.size();
  while (static_cast<std::size_t>(end - from) >= n) {
    const std::size_t span = static_cast<std::size_t>(end - from) - n + 1;
    const void* hit = std::memchr(from, pattern[0], span);
    if (hit == nullptr) return nullptr;
    const char* c = static_cast<const char*>(hit);
    if (std::memcmp(c + 1, pattern.data() + 1, n - 1) == 0) return c;
    from = c + 1;
  }
  return nullptr;
}

}  // namespace

int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code) {
  const char* hit = find(read_pos, read_end, pattern);
  if (hit == nullptr) return 0;
  const auto lead = static_cast<std::size_t>(hit - read_pos);
  std::memcpy(write_pos, read_pos, lead);
  write_pos += lead;
  *write_pos++ = static_cast<char>(code);
  read_pos = hit + pattern.size();
  return 1;
}

std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf) {
  for (std::size_t rule = 0; live(rule); ++rule) {
    const std::string_view pattern = ref_patterns[rule];
    const auto code = static_cast<unsigned char>(ref_codes[rule] & 0xFF);
    const char* read_pos = line_buf;
    const char* const read_end = line_buf + len;
    char* write_pos = out_buf;
    bool replaced = false;
    while (replace_next(read_pos, read_end, write_pos, pattern, code) != 0)
      replaced = true;
    if (!replaced) continue;  // line_buf already holds this pass's result
    const auto rest = static_cast<std::size_t>(read_end - read_pos);
    std::memcpy(write_pos, read_pos, rest);
    len = static_cast<std::size_t>(write_pos + rest - out_buf);
    std::memcpy(line_buf, out_buf, len);
  }
  return len;
}

std::size_t partial_ref_tail(const char* text, std::size_t len) {
  const std::size_t reach = longest_ref - 1;
  for (std::size_t start = len > reach ? len - reach : 0; start < len; ++start) {
    const std::string_view tail(text + start, len - start);
    for (std::size_t rule = 0; live(rule); ++rule) {
      const std::string_view pattern = ref_patterns[rule];
      if (tail.size() < pattern.size() && pattern.substr(0, tail.size()) == tail)
        return tail.size();
    }
  }
  return 0;
}

}  // namespace unref
