// The rule table, and the rewriting of a chunk by it in its two forms: the
// literal passes, one a rule in table order, and the sweep that fuses them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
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
// A rule replaces its text by one byte, so no pass makes the text longer:
// a rewritten chunk fits wherever the chunk did, and no bound check is
// needed.
static_assert(every_pattern([](std::string_view p) { return p.size() >= 2; }),
              "every pattern is longer than the byte it becomes");
// Every occurrence then begins at an '&' and none overlaps itself or
// another, so one sweep from '&' to '&' finds them all, and a tail held
// back at a chunk's edge starts at its last '&'.
static_assert(every_pattern([](std::string_view p) {
                return p[0] == '&' && p.find('&', 1) == std::string_view::npos;
              }),
              "every pattern begins with '&' and holds no other");
// A replacement then never makes or breaks an occurrence of a later rule,
// so every rule's occurrences are where they were in the chunk as read.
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
// So at most one rule's text begins at an '&', and the sweep's first match
// is the one rule whose pass would replace it there. rule_at compares the
// 16 bytes at an '&' with no regard to where the chunk ends: a match that
// ends past it is a reference of a later chunk, which the sweep leaves to
// that chunk, and past the bytes read the NUL after them ends any match.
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

// The first rule, in table order, whose pattern the 16 bytes at `at`
// begin with, or rule_count for none. Bytes past the text's end are
// compared as they stand, as the NUL after the bytes read ends any match
// there. It serves find_ref, and the groups of the sweep that have fewer
// than three '&' or aren't settled whole, whose branches on the rules are
// mostly taken as predicted; another group has its rules compared at once
// (group_rules).
std::size_t rule_at(const char* at) {
  two_words w;
  std::memcpy(w.data(), at, sizeof w);
  for (std::size_t r = 0; r < rule_count; ++r) {
    const rule_key& k = rule_keys[r];
    if ((w[0] & k.mask[0]) == k.word[0] && (w[1] & k.mask[1]) == k.word[1]) return r;
  }
  return rule_count;
}

// What each rule takes and leaves, with a last entry for an '&' that
// begins no reference, which stands for itself.
constexpr auto taken = [] {
  std::array<std::size_t, rule_count + 1> lengths{};
  for (std::size_t r = 0; r < rule_count; ++r) lengths[r] = pattern_of(r).size();
  lengths[rule_count] = 1;
  return lengths;
}();
constexpr auto left = [] {
  std::array<char, rule_count + 1> bytes{};
  for (std::size_t r = 0; r < rule_count; ++r) bytes[r] = static_cast<char>(code_of(r));
  bytes[rule_count] = '&';
  return bytes;
}();

// Where each rule's pattern begins in the group at `p`, bit i for p[i].
template <class Groups, std::size_t... Rule>
[[gnu::always_inline]] inline std::array<std::uint64_t, rule_count> rule_starts(
    const char* p, std::index_sequence<Rule...> /*rules*/) {
  return {Groups::template starts<pattern_of(Rule).size()>(p, ref_patterns[Rule].data())...};
}

// The references that begin in a group, as the bits of the rules'
// numbers: bit i of `any` for one at byte i, and bit i of number[j] for
// bit j of its rule's number.
constexpr std::size_t rule_number_bits = std::bit_width(rule_count - 1);
struct group_refs {
  std::uint64_t any = 0;
  std::array<std::uint64_t, rule_number_bits> number{};

  explicit group_refs(const std::array<std::uint64_t, rule_count>& starts) {
    for (std::size_t r = 0; r < rule_count; ++r) {
      any |= starts[r];
      for (std::size_t j = 0; j < rule_number_bits; ++j)
        if ((r >> j & 1) != 0) number[j] |= starts[r];
    }
  }

  // The rule of the reference at byte `at`, with no branch on it: only
  // one rule begins there, as no pattern begins another.
  [[nodiscard]] std::size_t rule_at(int at) const {
    std::size_t rule = 0;
    for (std::size_t j = 0; j < rule_number_bits; ++j)
      rule |= static_cast<std::size_t>(number[j] >> at & 1) << j;
    return rule;
  }
};

// Whether at least three bits of `bits` are set.
constexpr bool three_or_more(std::uint64_t bits) {
  bits &= bits - 1;
  bits &= bits - 1;
  return bits != 0;
}

// The bits of the first n bytes of a group (n > 0), with no branch on n.
std::uint64_t first_bits(std::size_t n) {
  return ~std::uint64_t{0} >> (64 - (n < group_size ? n : group_size));
}

// A stop at the reference of `rule` at `at`.
ref_found ref_at(const char* text, const char* at, std::size_t rule) {
  return {static_cast<std::size_t>(at - text), taken[rule], left[rule], stop::ref};
}

// A stop at `at` that is no reference, for `why`.
ref_found stop_at(const char* text, const char* at, enum stop why) {
  return {static_cast<std::size_t>(at - text), 0, '\0', why};
}

// One substitution step of a pass: replaces the leftmost occurrence of
// `pattern` in [read_pos, read_end) by `code`, after copying the bytes
// before it to write_pos, and moves both cursors past what was consumed
// and written. Returns 1 on a replacement, 0 when the pattern doesn't
// occur there; then neither cursor nor the output has changed.
int replace_next(const char*& read_pos, const char* read_end, char*& write_pos,
                 std::string_view pattern, unsigned char code) {
  const std::string_view rest(read_pos, static_cast<std::size_t>(read_end - read_pos));
  const std::size_t lead = rest.find(pattern);
  if (lead == std::string_view::npos) return 0;
  std::memcpy(write_pos, read_pos, lead);
  write_pos += lead;
  *write_pos++ = static_cast<char>(code);
  read_pos += lead + pattern.size();
  return 1;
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

std::size_t rewrite_chunk(char* line_buf, std::size_t len, char* out_buf) {
  std::memcpy(out_buf, line_buf, len);  // the result, should the table hold no rule
  for (std::size_t r = 0; r < std::size(ref_patterns) && ref_patterns[r][0] != '\0'; ++r) {
    const char* read_pos = line_buf;
    const char* const read_end = line_buf + len;
    char* write_pos = out_buf;
    while (replace_next(read_pos, read_end, write_pos, pattern_of(r), code_of(r)) != 0) {
    }
    const auto rest = static_cast<std::size_t>(read_end - read_pos);
    std::memcpy(write_pos, read_pos, rest);
    len = static_cast<std::size_t>(write_pos - out_buf) + rest;
    std::memcpy(line_buf, out_buf, len);
  }
  return len;
}

ref_found find_ref(const char* text, std::size_t from, std::size_t to, std::size_t settled) {
  const char* const end = text + to;
  for (const char* p = text + from; p < end;) {
    const auto* const amp =
        static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
    if (amp == nullptr) break;
    if (amp >= text + settled) return stop_at(text, amp, stop::unsettled);
    const std::size_t rule = rule_at(amp);
    if (rule != rule_count) return ref_at(text, amp, rule);
    p = amp + 1;
  }
  return stop_at(text, end, stop::end);
}

namespace {

// The end of the chunk that holds the reference of `rule` at `amp`, as
// `more` cuts it, or 0 where there is none to ask or it can't be cut yet.
std::size_t next_chunk_end(chunk_cutter* more, const char* text, const char* amp,
                           std::size_t rule) {
  if (more == nullptr) return 0;
  return cut_for_sweep(*more, static_cast<std::size_t>(amp - text), taken[rule]);
}

// Writes the byte that `rule` leaves at out[written], with a group's worth
// of the bytes after what it took, from `after` on, behind it, and counts
// what it took less what it left in `removed`.
template <class Groups>
[[gnu::always_inline]] inline void put_left(char* out, std::size_t written, std::size_t rule,
                                            const char* after, std::size_t& removed) {
  out[written] = left[rule];
  removed += taken[rule] - 1;
  Groups::copy(out + written + 1, after);
}

// The passes of a chunk fused: each occurrence of a rule's text is where
// it was in the chunk as read, and the first rule that matches at an '&'
// is the only one (the properties above), so putting each rule's byte
// where its text occurs, left to right, gives what the passes give one
// rule after the other (bench/tricks.md: fused_sweep). Each group is
// copied as it is scanned. Where its '&' are compared one by one, every
// '&' is written as what it leaves, itself where it begins no reference,
// with a group's worth of bytes after what it took copied again behind
// it, so that no branch asks which it is. Where a group's rules are
// compared at once, only its references are written so. At a reference
// past the chunk, `more` is asked for the end of the chunk that holds it.
template <class Groups>
[[gnu::always_inline]] inline swept sweep_with(const char* text, std::size_t from, std::size_t to,
                                               std::size_t settled, std::size_t chunk_end,
                                               char* out, chunk_cutter* more) {
  const char* const start = text + from;
  const char* const stop = text + to;
  const char* reached = stop;
  std::size_t removed = 0;  // what the references so far took, less what they left
  for (const char* group = start; group < stop;) {
    char* at = out + (group - start) - removed;
    std::uint64_t amps = Groups::amps(group, at);
    while (amps == 0 && stop - group > static_cast<std::ptrdiff_t>(group_size)) {
      group += group_size;  // most groups hold no '&': a loop of their own
      at += group_size;
      amps = Groups::amps(group, at);
    }
    amps &= first_bits(static_cast<std::size_t>(stop - group));
    const char* const next = group + group_size;
    const char* last = group;  // where the last '&' taken, and what it began, ends
    // A group with many '&', all settled, has every rule compared at every
    // byte at once, and only its references taken one by one; one with
    // fewer has each '&' compared on its own (bench/tricks.md:
    // group_rules).
    if (trick::group_rules && Groups::has_starts && three_or_more(amps) &&
        group + group_size <= text + settled) {
      const group_refs refs(rule_starts<Groups>(group, std::make_index_sequence<rule_count>{}));
      for (std::uint64_t each = refs.any & amps; each != 0; each &= each - 1) {
        const int bit = std::countr_zero(each);
        const char* const amp = group + bit;
        const std::size_t rule = refs.rule_at(bit);
        const char* const after = amp + taken[rule];
        const std::size_t written = static_cast<std::size_t>(amp - start) - removed;
        if (after > text + chunk_end) {
          chunk_end = next_chunk_end(more, text, amp, rule);
          if (chunk_end == 0) return {ref_at(text, amp, rule), written};
        }
        put_left<Groups>(out, written, rule, after, removed);
        last = after;  // the references come in order: the last ends past the others
      }
    } else {
      for (; amps != 0; amps &= amps - 1) {
        const char* const amp = group + std::countr_zero(amps);
        const std::size_t rule = rule_at(amp);
        const char* const after = amp + taken[rule];
        const std::size_t written = static_cast<std::size_t>(amp - start) - removed;
        // One test of both stops, as one branch that is rarely taken.
        const auto past_chunk = static_cast<unsigned>(rule != rule_count) &
                                static_cast<unsigned>(after > text + chunk_end);
        const auto unsettled = static_cast<unsigned>(amp >= text + settled);
        if ((past_chunk | unsettled) != 0) {
          if (unsettled != 0) return {stop_at(text, amp, stop::unsettled), written};
          chunk_end = next_chunk_end(more, text, amp, rule);
          if (chunk_end == 0) return {ref_at(text, amp, rule), written};
        }
        put_left<Groups>(out, written, rule, after, removed);
        last = after;
      }
    }
    group = last > next ? last : next;
    reached = last > reached ? last : reached;
  }
  return {stop_at(text, reached, stop::end), static_cast<std::size_t>(reached - start) - removed};
}

#ifdef UNREF_AVX2_GROUPS
[[gnu::target("avx2")]] swept sweep_avx2(const char* text, std::size_t from, std::size_t to,
                                         std::size_t settled, std::size_t chunk_end, char* out,
                                         chunk_cutter* more) {
  return sweep_with<avx2_groups>(text, from, to, settled, chunk_end, out, more);
}

// Whether this processor has AVX2, as the C library found when it started
// (it asks for its own functions): asking the processor again would cost
// a start as much as a small file's copy in a virtual machine, where each
// question traps to the host.
const bool has_avx2 = CPU_FEATURE_ACTIVE(AVX2);
#endif

}  // namespace

swept sweep(const char* text, std::size_t from, std::size_t to, std::size_t settled,
            std::size_t chunk_end, char* out, chunk_cutter* more) {
#ifdef UNREF_AVX2_GROUPS
  if (trick::avx2_groups && group_size == 64 && has_avx2)
    return sweep_avx2(text, from, to, settled, chunk_end, out, more);
#endif
  return sweep_narrow(text, from, to, settled, chunk_end, out, more);
}

swept sweep_narrow(const char* text, std::size_t from, std::size_t to, std::size_t settled,
                   std::size_t chunk_end, char* out, chunk_cutter* more) {
  return sweep_with<narrow_groups>(text, from, to, settled, chunk_end, out, more);
}

std::size_t partial_ref_tail(const char* text, std::size_t len) {
  const std::size_t reach = len < longest_ref - 1 ? len : longest_ref - 1;
  // Most reaches hold no '&'. A pattern's only '&' is its first byte, so a
  // tail that one begins with starts at the last '&' of the reach.
  if (std::memchr(text + len - reach, '&', reach) == nullptr) return 0;
  std::size_t start = len - 1;
  while (text[start] != '&') --start;
  const std::string_view tail(text + start, len - start);
  for (std::size_t rule = 0; rule < rule_count; ++rule) {
    const std::string_view pattern = pattern_of(rule);
    if (tail.size() < pattern.size() && pattern.starts_with(tail)) return tail.size();
  }
  return 0;
}

}  // namespace unref
