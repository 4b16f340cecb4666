#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "unref.hpp"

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

constexpr std::size_t rule_count = [] {
  std::size_t n = 0;
  while (live(n)) ++n;
  return n;
}();

constexpr auto ref_lengths = [] {
  std::array<std::size_t, rule_count> lengths{};
  for (std::size_t i = 0; i < rule_count; ++i)
    lengths[i] = std::char_traits<char>::length(ref_patterns[i]);
  return lengths;
}();

constexpr std::string_view pattern_of(std::size_t rule) {
  return {ref_patterns[rule], ref_lengths[rule]};
}

// Every rule replaces a text of at least two bytes by one byte, so no pass
// ever makes the text longer: whatever fits in line_buf fits in out_buf,
// and the copy back fits in line_buf. No bound check is needed below.
// Held-back tails rely on every text beginning with '&' and on longest_ref
// being the longest. As each text holds no '&' but its first byte, none
// overlaps itself or another; as no code byte occurs in any text, a
// replacement never makes or breaks an occurrence of any rule. So which
// rules will replace something can be known before the first pass.
constexpr bool table_holds() {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < rule_count; ++i) {
    const std::string_view p = pattern_of(i);
    if (p.size() < 2 || p[0] != '&' || p.find('&', 1) != std::string_view::npos) return false;
    for (std::size_t j = 0; j < rule_count; ++j)
      if (p.find(static_cast<char>(ref_codes[j] & 0xFF)) != std::string_view::npos) return false;
    if (p.size() > longest) longest = p.size();
  }
  return longest == longest_ref;
}
static_assert(table_holds());

// Whether the N bytes at `a` equal those at `b`, by whole words: with N and
// `b` constant this is a few loads and compares, not a call.
template <std::size_t N>
[[gnu::always_inline]] inline bool same(const char* a, const char* b) {
  if constexpr (N >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y && same<N - 8>(a + 8, b + 8);
  } else if constexpr (N >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x == y && same<N - 4>(a + 4, b + 4);
  } else if constexpr (N >= 2) {
    std::uint16_t x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return x == y && same<N - 2>(a + 2, b + 2);
  } else if constexpr (N == 1) {
    return *a == *b;
  } else {
    return true;
  }
}

template <std::size_t Rule>
[[gnu::always_inline]] inline bool rule_at(const char* at) {
  return same<ref_lengths[Rule]>(at, ref_patterns[Rule]);
}

// Leftmost place in [from, end) where a text of length n, first byte
// `first`, stands by `matches`, or nullptr. Candidates are found with memchr
// on the first byte, which is fast on text that rarely holds it.
template <class Match>
[[gnu::always_inline]] inline const char* find(const char* from, const char* end, std::size_t n,
                                               char first, Match matches) {
  if (static_cast<std::size_t>(end - from) < n) return nullptr;
  const char* const last = end - n;  // the last place an occurrence can start
  while (from <= last) {
    const void* hit = std::memchr(from, first, static_cast<std::size_t>(last - from) + 1);
    if (hit == nullptr) return nullptr;
    const char* c = static_cast<const char*>(hit);
    if (matches(c)) return c;
    from = c + 1;
  }
  return nullptr;
}

// The substitution step, for a pattern of length n and first byte `first`
// that `matches` recognises. It is inlined into each rule's pass, where
// the pattern is a constant.
template <class Match>
[[gnu::always_inline]] inline int step(const char*& read_pos, const char* read_end,
                                       char*& write_pos, std::size_t n, char first,
                                       Match matches, unsigned char code) {
  const char* hit = find(read_pos, read_end, n, first, matches);
  if (hit == nullptr) return 0;
  const auto lead = static_cast<std::size_t>(hit - read_pos);
  std::memcpy(write_pos, read_pos, lead);
  write_pos += lead;
  *write_pos++ = static_cast<char>(code);
  read_pos = hit + n;
  return 1;
}

// One left-to-right pass of rule `Rule` over line_buf[0, len), which holds
// at least one occurrence; returns the new length.
template <std::size_t Rule>
std::size_t run_pass(char* line_buf, std::size_t len, char* out_buf) {
  constexpr auto code = static_cast<unsigned char>(ref_codes[Rule] & 0xFF);
  const char* read_pos = line_buf;
  const char* const read_end = line_buf + len;
  char* write_pos = out_buf;
  while (step(read_pos, read_end, write_pos, ref_lengths[Rule], '&', rule_at<Rule>, code) != 0) {
  }
  const auto rest = static_cast<std::size_t>(read_end - read_pos);
  std::memcpy(write_pos, read_pos, rest);
  len = static_cast<std::size_t>(write_pos + rest - out_buf);
  std::memcpy(line_buf, out_buf, len);
  return len;
}

// The rules that may occur in text[0, len), one bit each; every other
// rule's pass would find nothing, so it is not run. Text with many '&' is
// not worth the look: after a few candidates every rule still unseen is
// taken to be there, and its pass finds out.
template <std::size_t... Rule>
unsigned rules_present(const char* text, std::size_t len, std::index_sequence<Rule...>) {
  constexpr unsigned all = (1U << rule_count) - 1;
  constexpr int looks = 8;
  unsigned present = 0;
  const char* const end = text + len;
  const char* at = text;
  for (int i = 0; i < looks; ++i, ++at) {
    const void* hit = std::memchr(at, '&', static_cast<std::size_t>(end - at));
    if (hit == nullptr) return present;
    at = static_cast<const char*>(hit);
    const auto room = static_cast<std::size_t>(end - at);
    ((present |= room >= ref_lengths[Rule] && rule_at<Rule>(at) ? 1U << Rule : 0U), ...);
    if (present == all) return all;
  }
  return std::memchr(at, '&', static_cast<std::size_t>(end - at)) == nullptr ? present : all;
}

template <std::size_t... Rule>
std::size_t run_passes(char* line_buf, std::size_t len, char* out_buf,
                       std::index_sequence<Rule...> rules) {
  const unsigned present = rules_present(line_buf, len, rules);
  ((len = (present & (1U << Rule)) != 0 ? run_pass<Rule>(line_buf, len, out_buf) : len),
   ...);  // in table order
  return len;
}

}  // namespace

int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code) {
  const auto matches = [pattern](const char* at) {
    return std::memcmp(at, pattern.data(), pattern.size()) == 0;
  };
  return step(read_pos, read_end, write_pos, pattern.size(), pattern[0], matches, code);
}

std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf) {
  return run_passes(line_buf, len, out_buf, std::make_index_sequence<rule_count>{});
}

std::size_t partial_ref_tail(const char* text, std::size_t len) {
  const std::size_t reach = longest_ref - 1;
  for (std::size_t start = len > reach ? len - reach : 0; start < len; ++start) {
    if (text[start] != '&') continue;  // every reference text begins with '&'
    const std::string_view tail(text + start, len - start);
    for (std::size_t rule = 0; rule < rule_count; ++rule) {
      const std::string_view pattern = pattern_of(rule);
      if (tail.size() < pattern.size() && pattern.substr(0, tail.size()) == tail)
        return tail.size();
    }
  }
  return 0;
}

}  // namespace unref
