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
// ever makes the text longer: whatever fits in one of line_buf and out_buf
// fits in the other. No bound check is needed below.
// Held-back tails rely on every text beginning with '&' and on longest_ref
// being the longest. As each text holds no '&' but its first byte, every
// occurrence begins at an '&' and none overlaps itself or another; as no
// code byte occurs in any text, a replacement never makes or breaks an
// occurrence of any rule.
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

// Copies the `lead` bytes at `from` to `to`. Leads between references are
// short in text dense with them, so when 16 bytes can be read a fixed-size
// copy (a load and a store, no call) moves them; the bytes past the lead
// that it writes are overwritten later. Output never runs ahead of input,
// so those 16 bytes fit in the output buffer as they do in the input.
[[gnu::always_inline]] inline void copy_lead(char* to, const char* from, std::size_t lead,
                                             const char* read_end) {
  constexpr std::size_t block = 16;
  if (lead <= block && static_cast<std::size_t>(read_end - from) >= block)
    std::memcpy(to, from, block);
  else
    std::memcpy(to, from, lead);
}

// The substitution step, for a pattern of length n that `matches`
// recognises at a mark. It is inlined into each rule's pass, where the
// pattern is a constant. The text consumed by a replacement holds no mark
// but its first, so marks passed over are exactly those not replaced.
template <class Match>
[[gnu::always_inline]] inline int step(const char*& read_pos, const char* read_end,
                                       char*& write_pos, std::size_t n, Match matches,
                                       unsigned char code, mark_cursor& marks) {
  // Output offset of a byte at `c` when nothing before it is replaced.
  const auto shift = (write_pos - marks.out) - (read_pos - marks.text);
  for (; marks.next != marks.end; ++marks.next) {
    const char* c = marks.text + *marks.next;
    if (static_cast<std::size_t>(read_end - c) >= n && matches(c)) {
      const auto lead = static_cast<std::size_t>(c - read_pos);
      copy_lead(write_pos, read_pos, lead, read_end);
      write_pos += lead;
      *write_pos++ = static_cast<char>(code);
      read_pos = c + n;
      ++marks.next;
      return 1;
    }
    *marks.kept++ = static_cast<std::uint16_t>(*marks.next + shift);
  }
  return 0;
}

// The text between passes. A pass reads `text` and writes `spare`; when it
// has replaced something the two trade places, which is all that copying
// its output back would do.
struct pass_texts {
  char* text;
  char* spare;
  std::size_t len;
};

// One left-to-right pass of rule `Rule` over the text, whose '&' bytes are
// in `marks`; leaves the new text, and its marks, in place of the old. A
// pass that replaced nothing leaves the text as it was.
template <std::size_t Rule>
void run_pass(pass_texts& t, amp_marks& marks) {
  constexpr auto code = static_cast<unsigned char>(ref_codes[Rule] & 0xFF);
  const char* read_pos = t.text;
  const char* const read_end = t.text + t.len;
  char* write_pos = t.spare;
  mark_cursor cursor{marks.at, marks.at + marks.count, marks.at, t.text, t.spare};
  bool replaced = false;
  while (step(read_pos, read_end, write_pos, ref_lengths[Rule], rule_at<Rule>, code, cursor) != 0)
    replaced = true;
  marks.count = static_cast<std::size_t>(cursor.kept - marks.at);
  if (!replaced) return;
  const auto rest = static_cast<std::size_t>(read_end - read_pos);
  std::memcpy(write_pos, read_pos, rest);
  t.len = static_cast<std::size_t>(write_pos + rest - t.spare);
  std::swap(t.text, t.spare);
}

template <std::size_t... Rule>
void run_passes(pass_texts& t, amp_marks& marks, std::index_sequence<Rule...>) {
  (run_pass<Rule>(t, marks), ...);  // in table order
}

}  // namespace

void mark_amps(const char* text, std::size_t len, amp_marks& marks) {
  marks.count = 0;
  const char* const end = text + len;
  for (const char* at = text;; ++at) {
    const void* hit = std::memchr(at, '&', static_cast<std::size_t>(end - at));
    if (hit == nullptr) return;
    at = static_cast<const char*>(hit);
    marks.at[marks.count++] = static_cast<std::uint16_t>(at - text);
  }
}

int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code, mark_cursor& marks) {
  const auto matches = [pattern](const char* at) {
    return std::memcmp(at, pattern.data(), pattern.size()) == 0;
  };
  return step(read_pos, read_end, write_pos, pattern.size(), matches, code, marks);
}

std::string_view rewrite_text(char* text, std::size_t len, char* spare) {
  amp_marks marks;
  mark_amps(text, len, marks);
  if (marks.count == 0) return {text, len};  // no '&', no reference
  pass_texts t{text, spare, len};
  run_passes(t, marks, std::make_index_sequence<rule_count>{});
  return {t.text, t.len};
}

std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf) {
  const std::string_view result = rewrite_text(line_buf, len, out_buf);
  if (result.data() != line_buf) std::memcpy(line_buf, result.data(), result.size());
  return result.size();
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
