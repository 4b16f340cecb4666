#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "bytes.hpp"
#include "rule_table.hpp"
#include "unref.hpp"

namespace unref {
namespace {

// A slot holds a pattern and the NUL after it.
constexpr std::size_t slot_size = 16;

// The slots of a table, each text copied into one and padded with NUL.
template <std::size_t... Size>
constexpr auto pattern_slots(const char (&... texts)[Size]) {
  static_assert(((Size <= slot_size) && ...), "every pattern fits its slot: 15 characters at most");
  std::array<std::array<char, slot_size>, sizeof...(Size)> slots{};
  std::size_t i = 0;
  (std::copy_n(texts, std::min(Size, slot_size), slots[i++].begin()), ...);
  return slots;
}

// The rules, in the order they run. The table ends at the first empty slot.
constexpr auto ref_patterns = pattern_slots("&amp;#139;", "&#139;", "&amp;#155;", "&#155;", "");
constexpr std::int32_t ref_codes[5] = {139, 139, 155, 155, 0};

constexpr std::size_t rule_count = [] {
  std::size_t n = 0;
  while (n < std::size(ref_patterns) && ref_patterns[n][0] != '\0') ++n;
  return n;
}();

// Each live pattern as a text of its own length, known when compiling.
constexpr auto pattern_texts = [] {
  std::array<std::string_view, rule_count> texts{};
  for (std::size_t r = 0; r < rule_count; ++r) {
    const std::string_view slot(ref_patterns[r].data(), slot_size);
    texts[r] = slot.substr(0, slot.find('\0'));
  }
  return texts;
}();

constexpr std::string_view pattern_of(std::size_t rule) { return pattern_texts[rule]; }

constexpr auto code_of(std::size_t rule) { return static_cast<unsigned char>(ref_codes[rule]); }

// Whether every live rule's pattern has `property`.
template <class Property>
constexpr bool every_pattern(Property property) {
  for (std::size_t i = 0; i < rule_count; ++i)
    if (!property(pattern_of(i))) return false;
  return true;
}

// What the rewriting relies on, each stated and checked once:
static_assert(std::size(ref_patterns) == std::size(ref_codes),
              "every pattern slot has a code beside it");
static_assert(rule_count < std::size(ref_patterns), "the table ends with an empty slot");
// A code is written as the one byte it is, never cut down to one.
static_assert(
    [] {
      for (std::size_t i = 0; i < rule_count; ++i)
        if (ref_codes[i] < 0 || ref_codes[i] > 255) return false;
      return true;
    }(),
    "every code is a byte, 0 to 255");
// rule_at marks each rule that matches in one bit of a word.
static_assert(rule_count < 64, "the table holds at most 63 rules");
// A rule replaces its text by one byte, so no pass makes the text longer:
// a rewritten chunk fits wherever the chunk did, and no bound check is
// needed. A text of two bytes at least also bounds a rule's hits by max_hits.
static_assert(every_pattern([](std::string_view p) { return p.size() >= 2; }),
              "every pattern is longer than the byte it becomes");
// Every occurrence then begins at an '&' and none overlaps itself or
// another, so one scan for '&' finds them all, and a tail held back at a
// chunk's edge starts at its last '&'.
static_assert(every_pattern([](std::string_view p) {
                return p[0] == '&' && p.find('&', 1) == std::string_view::npos;
              }),
              "every pattern begins with '&' and holds no other");
// A replacement then never makes or breaks an occurrence of a later rule,
// so a rule's hits can all be found before its pass runs.
static_assert(every_pattern([](std::string_view p) {
                for (std::size_t j = 0; j < rule_count; ++j)
                  if (p.find(static_cast<char>(code_of(j))) != std::string_view::npos) return false;
                return true;
              }),
              "no pattern holds a code byte");
// A chunk ends after a line feed and nothing is held back past one.
static_assert(every_pattern([](std::string_view p) {
                return p.find('\n') == std::string_view::npos;
              }),
              "no pattern holds a line feed");
// rule_at compares the bytes at an '&' with no regard to where the text
// ends, so a text cut short may match a pattern whose end lies past it;
// that rule's pass then finds the occurrence too short and leaves it. No
// true occurrence of another rule can hide behind such a match, as only a
// pattern that begins another could occur in the bytes that are there.
static_assert(every_pattern([](std::string_view p) {
                for (std::size_t j = 0; j < rule_count; ++j)
                  if (pattern_of(j) != p && pattern_of(j).starts_with(p)) return false;
                return true;
              }),
              "no pattern begins another");
static_assert(every_pattern([](std::string_view p) { return p.size() <= longest_ref; }) &&
                  !every_pattern([](std::string_view p) { return p.size() < longest_ref; }),
              "longest_ref is the length of the longest pattern");
// A pattern's slot as the two 8-byte words that hold it, and the masks of
// its bytes, so that the 16 bytes at an '&' are compared with every rule in
// a few instructions. The words are the slot's own bytes, as this machine
// loads them from memory: the comparison holds in either byte order.
using two_words = std::array<std::uint64_t, 2>;
static_assert(sizeof(two_words) == slot_size, "a slot is compared as two 8-byte words");

// The first n bytes of the two words.
constexpr two_words first_bytes(std::size_t n) {
  std::array<unsigned char, slot_size> bytes{};
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0xFF;
  return std::bit_cast<two_words>(bytes);
}

struct rule_key {
  two_words word;
  two_words mask;  // the pattern's own bytes
};

constexpr auto rule_keys = [] {
  std::array<rule_key, rule_count> keys{};
  for (std::size_t r = 0; r < rule_count; ++r)
    keys[r] = {std::bit_cast<two_words>(ref_patterns[r]), first_bytes(pattern_of(r).size())};
  return keys;
}();

// One bit for each rule, and one above them for none.
using rule_mask = std::conditional_t<(rule_count < 32), std::uint32_t, std::uint64_t>;

// The first rule, in table order, whose pattern the 16 bytes at `at`
// begin with, or rule_count for none. Bytes past the text's end are
// compared as they stand: replace_next checks a hit's length, once, where
// it is replaced. Every rule is compared and the first match taken from a
// bit set, with no branch: on dense text the rule an '&' begins is as good
// as random, and a branch on it is mispredicted about once an '&'
// (bench/tricks.md: branchless_rules).
std::size_t rule_at(const char* at) {
  two_words w;
  std::memcpy(w.data(), at, sizeof w);
  if constexpr (!trick::branchless_rules) {
    for (std::size_t r = 0; r < rule_count; ++r) {
      const rule_key& k = rule_keys[r];
      if ((w[0] & k.mask[0]) == k.word[0] && (w[1] & k.mask[1]) == k.word[1]) return r;
    }
    return rule_count;
  }
  rule_mask found = rule_mask{1} << rule_count;  // none, where no rule matches
  for (std::size_t r = 0; r < rule_count; ++r) {
    const rule_key& k = rule_keys[r];
    const auto hit = static_cast<rule_mask>((w[0] & k.mask[0]) == k.word[0]) &
                     static_cast<rule_mask>((w[1] & k.mask[1]) == k.word[1]);
    found |= hit << r;
  }
  return static_cast<std::size_t>(std::countr_zero(found));
}

// Most occurrences of one rule that a chunk can hold.
constexpr std::size_t max_hits = buf_size / 2;

// What a hit of each rule takes away from the text that the passes after
// it read: its length less the byte it leaves, for every later rule, in
// 16-bit lanes (no chunk loses more than 1023 bytes), four to a word.
constexpr std::size_t lanes_per_word = 4;
constexpr std::size_t shift_words = (rule_count + lanes_per_word - 1) / lanes_per_word;
using shift_lanes = std::array<std::uint64_t, shift_words>;

constexpr auto later_shift = [] {
  std::array<shift_lanes, rule_count + 1> shift{};
  for (std::size_t r = 0; r < rule_count; ++r)
    for (std::size_t later = r + 1; later < rule_count; ++later)
      shift[r][later / lanes_per_word] += std::uint64_t{pattern_of(r).size() - 1}
                                          << (16 * (later % lanes_per_word));
  return shift;
}();

// What the hits so far take away before the text that `rule`'s pass reads.
// An '&' of no rule is filed nowhere, so the lane it reads doesn't matter
// (rule_count wraps to lane 0 when the rules fill their words).
std::size_t removed_before(const shift_lanes& shift, std::size_t rule) {
  const std::size_t bit = 16 * rule % (64 * shift_words);
  return static_cast<std::size_t>(shift[bit / 64] >> (bit % 64) & 0xFFFF);
}

// Each rule's hits in the chunk being scanned, as offsets in the text its
// own pass reads, and what the hits so far remove before the text each
// later rule reads, for the scan to go on with.
struct chunk_hits {
  std::uint16_t at[rule_count + 1][max_hits];  // the last list takes no hit
  std::uint16_t count[rule_count + 1];
  shift_lanes shift;
};

// Fixed storage for the whole run, like the copy loop's buffers: 5 KiB
// taken from the stack would make the program need more than its limit
// may give.
chunk_hits hits_of_chunk;

// The scan of text[from, limit), amp_span bytes at a time: files each '&'
// into the list of the rule it begins, and, where CutAtLf, stops after
// the first line feed. Returns where it stopped.
template <bool CutAtLf>
std::size_t scan(const char* text, std::size_t from, std::size_t limit, std::size_t first_rule,
                 chunk_hits& hits) {
  if (from == 0) {
    std::memset(hits.count, 0, sizeof hits.count);
    hits.shift = {};
  }
  shift_lanes shift = hits.shift;
  // The '&' that begins the text, where its rule is known already.
  std::uint64_t known = 0;
  if (from == 0 && first_rule != no_rule && limit != 0) {
    known = 1;
    hits.at[first_rule][0] = 0;
    hits.count[first_rule] = 1;
    for (std::size_t w = 0; w < shift_words; ++w) shift[w] = later_shift[first_rule][w];
  }
  std::size_t stop = limit;
  for (std::size_t base = from; base < limit; base += amp_span) {
    const amp_lf_masks m = amps_and_lfs(text + base, limit - base);
    std::uint64_t amps = m.amps & ~known;
    known = 0;
    if (CutAtLf && m.lfs != 0) {
      const auto lf = static_cast<unsigned>(std::countr_zero(m.lfs));
      amps &= (std::uint64_t{1} << lf) - 1;
      stop = base + lf + 1;
    }
    for (; amps != 0; amps &= amps - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(amps));
      const std::size_t rule = rule_at(text + at);
      hits.at[rule][hits.count[rule]] =
          static_cast<std::uint16_t>(at - removed_before(shift, rule));
      hits.count[rule] = static_cast<std::uint16_t>(hits.count[rule] + (rule < rule_count ? 1 : 0));
      for (std::size_t w = 0; w < shift_words; ++w) shift[w] += later_shift[rule][w];
    }
    if (stop != limit) break;
  }
  hits.shift = shift;
  return stop;
}

// Where a pattern occurs in the text a pass reads: offsets from the text's
// start, ascending, from `next` to `end`, found by one scan of the chunk.
struct hit_cursor {
  const std::uint16_t* next;
  const std::uint16_t* end;
  const char* text;
};

// One substitution step: replaces the leftmost occurrence of `pattern` at
// or after read_pos, the next place in `hits`, by `code`, copies the bytes
// before it to write_pos, and moves both cursors past what was consumed
// and written. Returns 1 on a replacement, 0 when the pattern no longer
// occurs; then neither cursor nor the output has changed. The output is
// another buffer; the copy may read and write up to 64 bytes past what it
// copies, which text_slack leaves room for.
int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code, hit_cursor& hits) {
  if (hits.next == hits.end) return 0;
  const char* const at = hits.text + *hits.next;
  // The one check a place needs: the scan compared the bytes at an '&'
  // with no regard to where the text ends, so the last place may be a
  // pattern cut short by the end, which is no occurrence. (No place
  // follows it, as no pattern holds a second '&'.)
  if (static_cast<std::size_t>(read_end - at) < pattern.size()) return 0;
  // What the table's properties prove of every other place, checked by
  // debug builds: it lies past the last replacement, as occurrences never
  // overlap, and holds the pattern, as no replacement makes or breaks one.
  assert(at >= read_pos && std::memcmp(at, pattern.data(), pattern.size()) == 0);
  const auto lead = static_cast<std::size_t>(at - read_pos);
  copy_words(write_pos, read_pos, lead);
  write_pos += lead;
  *write_pos++ = static_cast<char>(code);
  read_pos = at + pattern.size();
  ++hits.next;
  return 1;
}

// One left-to-right pass of `rule` over text[0, len), writing to `out`,
// at the places `cursor` gives. Returns the new length.
std::size_t run_pass(std::size_t rule, const char* text, std::size_t len, char* out,
                     hit_cursor cursor) {
  const char* read_pos = text;
  const char* const read_end = text + len;
  char* write_pos = out;
  while (replace_next(read_pos, read_end, write_pos, pattern_of(rule), code_of(rule), cursor) !=
         0) {
  }
  const auto rest = static_cast<std::size_t>(read_end - read_pos);
  copy_words(write_pos, read_pos, rest);
  return static_cast<std::size_t>(write_pos - out) + rest;
}

}  // namespace

std::span<const ref_rule> ref_rules() {
  static constexpr auto rules = [] {
    std::array<ref_rule, rule_count> all{};
    for (std::size_t r = 0; r < rule_count; ++r) all[r] = {pattern_of(r), code_of(r)};
    return all;
  }();
  return rules;
}

static_assert(rule_count <= no_rule, "no_rule is no rule's number");

std::size_t rule_of(const char* at) {
  const std::size_t rule = rule_at(at);
  return rule < rule_count ? rule : no_rule;
}

std::size_t scan_chunk(const char* text, std::size_t from, std::size_t limit,
                       std::size_t first_rule) {
  return scan<true>(text, from, limit, first_rule, hits_of_chunk);
}

void scan_whole_chunk(const char* text, std::size_t len, std::size_t first_rule) {
  scan<false>(text, 0, len, first_rule, hits_of_chunk);
}

// The passes of the rules that occur, in table order, each on the text the
// one before it left, writing the spares in turn; a rule with no hit has
// nothing to do. The last one writes straight into the output, which
// saves a copy (bench/tricks.md: last_pass_in_place).
// NOLINTBEGIN(readability-non-const-parameter): the passes write both
// spares, through the array the check doesn't follow
std::size_t rewrite_scanned(const char* text, std::size_t len, char* out, char* line_buf,
                            char* out_buf) {
  // NOLINTEND(readability-non-const-parameter)
  const chunk_hits& hits = hits_of_chunk;
  rule_mask occurring = 0;
  for (std::size_t r = 0; r < rule_count; ++r)
    occurring |= static_cast<rule_mask>(hits.count[r] != 0 ? 1 : 0) << r;
  char* const spares[2] = {out_buf, line_buf};
  std::size_t passes = 0;
  for (; occurring != 0; occurring &= occurring - 1) {
    const bool last = trick::last_pass_in_place && (occurring & (occurring - 1)) == 0;
    char* const targets[2] = {spares[passes++ % 2], out};
    char* const to = targets[static_cast<std::size_t>(last)];
    const auto rule = static_cast<std::size_t>(std::countr_zero(occurring));
    len = run_pass(rule, text, len, to, {hits.at[rule], hits.at[rule] + hits.count[rule], text});
    text = to;
  }
  if (text != out) copy_words(out, text, len);  // no pass ran, or the last wrote a spare
  return len;
}

std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf) {
  // The same buffers, with the slack that the passes read and write past a text.
  char text[buf_size + text_slack] = {};
  char spare[2][buf_size + text_slack];
  char out[buf_size + text_slack];
  std::memcpy(text, line_buf, len);
  scan_whole_chunk(text, len, no_rule);
  const std::size_t n = rewrite_scanned(text, len, out, spare[0], spare[1]);
  std::memcpy(out_buf, out, n);
  std::memcpy(line_buf, out, n);
  return n;
}

std::size_t partial_ref_tail(const char* text, std::size_t len) {
  const std::size_t reach = len < longest_ref - 1 ? len : longest_ref - 1;
  // Every reference text begins with '&', and most tails hold none.
  const void* amp = std::memchr(text + len - reach, '&', reach);
  if (amp == nullptr) return 0;
  for (auto start = static_cast<std::size_t>(static_cast<const char*>(amp) - text); start < len;
       ++start) {
    if (text[start] != '&') continue;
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
