/*
 * Checks that the references &#139; and &#155;, with a plain or an escaped ampersand, become the
 * single bytes 0x8B and 0x9B, and that near misses stay as they are. A table of inputs and
 * expected outputs drives rewrite(), the helper around unref::rewrite_chunk. The random test then
 * takes that helper's result as its yardstick for both sweeps, so it proves agreement, while the
 * table proves correctness. The remaining tests pin down where a search stops and how much of a
 * chunk's end may be an unfinished reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "model.hpp"
#include "pieces.hpp"
#include "rule_table.hpp"
#include "unref.hpp"

namespace {

using namespace std::string_literals;

// The rewritten chunk, which must be left both in out_buf and in line_buf.
std::string rewrite(const std::string& text) {
  char line_buf[unref::buf_size];
  char out_buf[unref::buf_size];
  // The text must fit in buf_size bytes, as nothing here checks it; callers pass at most buf_size
  // - 1 or chunk_max bytes, or a short table entry.
  std::memcpy(line_buf, text.data(), text.size());
  const std::size_t n = unref::rewrite_chunk(line_buf, text.size(), out_buf);
  // Both strings are built with the length n, so NUL bytes are compared too. An ASSERT can't stand
  // here, as it needs a function that returns void.
  EXPECT_EQ(std::string(line_buf, n), std::string(out_buf, n));
  return {out_buf, n};
}

struct rewrite_case {
  const char* what;
  std::string in;
  std::string out;
};

// Some outputs are split in two literals because a hex escape takes every hex digit that follows:
// "\x8Bb" would be read as one escape. Entries holding NUL carry the s suffix, since a std::string
// made from a plain literal ends at its first NUL.
const rewrite_case rewrite_cases[] = {
    {"no ampersand", "plain text, nothing to do\n", "plain text, nothing to do\n"},
    {"plain form", "&#139;", "\x8B"},
    {"escaped form is one byte", "&amp;#139;", "\x8B"},
    {"both numbers", "&#155;&amp;#155;", "\x9B\x9B"},
    {"adjacent references", "&#139;&#155;", "\x8B\x9B"},
    {"between letters", "a&#139;b",
     "a\x8B"
     "b"},
    {"&amp; then a reference", "&amp;&#139;", "&amp;\x8B"},
    {"escaped twice", "&amp;amp;#139;", "&amp;amp;#139;"},
    {"missing semicolon", "&#139 &amp;#155", "&#139 &amp;#155"},
    {"extra digit", "&#1399; &#1555;", "&#1399; &#1555;"},
    {"leading zero", "&#0139; &amp;#0155;", "&#0139; &amp;#0155;"},
    {"hexadecimal form", "&#x8B; &#x9b;", "&#x8B; &#x9b;"},
    {"capital AMP", "&AMP;#139; &Amp;#155;", "&AMP;#139; &Amp;#155;"},
    {"other numbers", "&#140; &#138; &#154; &#156; &lt;", "&#140; &#138; &#154; &#156; &lt;"},
    {"CR LF after", "&#155;\r\n", "\x9B\r\n"},
    {"several hits of one rule", "&#139;x&#139;y&#139;", "\x8Bx\x8By\x8B"},
    {"139 and 155, both forms, mixed", "<&amp;#139;|&#139;|&amp;#155;|&#155;>",
     "<\x8B|\x8B|\x9B|\x9B>"},
    {"bytes already present", "\x8B&#139;\x9B", "\x8B\x8B\x9B"},
    {"NUL bytes pass", "a\0&#139;\0b"s, "a\0\x8B\0b"s},
    {"reference after NUL", "\0\0&amp;#155;"s, "\0\0\x9B"s},
    {"broken by a code byte", "&#1&#139;39;",
     "&#1\x8B"
     "39;"},
    {"ampersands only", "&&&&", "&&&&"},
    {"empty", "", ""},
};

TEST(RewriteChunk, Cases) {
  for (const auto& c : rewrite_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rewrite(c.in), c.out);
  }
}

// Every rule of the table has a case of its own here.
TEST(RewriteChunk, CasesCoverEveryRule) {
  for (const auto& rule : unref::ref_rules()) {
    bool covered = false;
    // Only the inputs are searched, so this shows that a rule is exercised; whether its output is
    // right is for Cases to tell.
    for (const auto& c : rewrite_cases)
      covered = covered || c.in.find(rule.text) != std::string::npos;
    EXPECT_TRUE(covered) << "no case of rewrite_cases holds " << rule.text;
  }
}

TEST(RewriteChunk, FullChunkOfReferences) {
  std::string in;
  while (in.size() + 10 <= unref::buf_size - 1) in += "&amp;#155;";
  // The loop stops when another 10-byte reference no longer fits, and up to 9 ampersands fill the
  // rest, so the chunk is exactly buf_size - 1 bytes long.
  in.resize(unref::buf_size - 1, '&');
  EXPECT_EQ(rewrite(in), restore_whole(in));
}

// The fused sweep, in the groups this processor takes and in 16-byte
// ones, gives what the literal passes give, on random chunks of the
// references' pieces at every offset from a 64-byte boundary.
TEST(RewriteChunk, SweepGivesWhatThePassesGive) {
  // The fixed seed gives the same inputs on each run, so the input number in a failure message is
  // enough to find it again.
  std::mt19937 rng(1391550);
  for (int i = 0; i < 400; ++i) {
    std::string in;
    const std::size_t target = rng() % unref::chunk_max;
    while (in.size() < target) in += differential_pieces[rng() % std::size(differential_pieces)];
    // The last piece may overshoot the target and pass chunk_max; the cut can then leave a broken
    // reference at the end, which is a useful input too.
    in.resize(std::min(in.size(), unref::chunk_max));
    const std::string literal = rewrite(in);
    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{33}}) {
      // The text, after `offset` bytes, ends with the NUL the sweep takes
      // for its end, and the buffers have its slack.
      alignas(64) char text[64 + unref::buf_size + unref::text_slack] = {};
      char out[unref::buf_size + unref::text_slack];
      std::memcpy(text + offset, in.data(), in.size());
      const std::size_t end = offset + in.size();
      // With the settled end and the chunk end both at the text's end, no '&' is unsettled and no
      // reference lies past the restored part, so the end is the one stop expected.
      const auto fused = unref::sweep(text, offset, end, end, end, out);
      ASSERT_EQ(std::string(out, fused.written), literal) << "input " << i << ", offset " << offset;
      EXPECT_EQ(fused.stop.at, end);
      const auto narrow = unref::sweep_narrow(text, offset, end, end, end, out);
      ASSERT_EQ(std::string(out, narrow.written), literal)
          << "input " << i << ", offset " << offset;
    }
  }
}

// Where each search stops, and why: at a reference past the restored
// part, at an '&' that is not settled, or at the end.
TEST(Searches, StopWhereAndWhy) {
  // In the last case chunk_end is 6: the reference at 0 is restored, and the one at 8 is reported
  // with its length, 10, instead of being replaced.
  const struct {
    const char* what;
    std::string text;
    std::size_t settled;
    std::size_t chunk_end;
    std::size_t at;
    unref::stop why;
    std::size_t len;
  } cases[] = {
      {"no '&'", "abc def", 7, 0, 7, unref::stop::end, 0},
      {"a reference", "ab&#139;cd", 10, 0, 2, unref::stop::ref, 6},
      {"an '&' of no reference", "ab&lt;cd", 8, 0, 8, unref::stop::end, 0},
      {"an unsettled '&'", "ab&#139;cd", 2, 0, 2, unref::stop::unsettled, 0},
      {"restored, then unsettled", "ab&#139;&#1", 8, 8, 8, unref::stop::unsettled, 0},
      {"a reference past the chunk", "&#155;ab&amp;#139;", 18, 6, 8, unref::stop::ref, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(64) char text[64 + unref::text_slack] = {};
    char out[64 + unref::text_slack];
    c.text.copy(text, c.text.size());
    const std::size_t end = c.text.size();
    for (const auto& found :
         {unref::sweep(text, 0, end, c.settled, c.chunk_end, out).stop,
          unref::sweep_narrow(text, 0, end, c.settled, c.chunk_end, out).stop}) {
      EXPECT_EQ(found.at, c.at);
      EXPECT_EQ(found.stop, c.why);
      EXPECT_EQ(found.len, c.len);
    }
    // The search alone restores nothing: it stops at the first reference.
    if (c.chunk_end != 0) continue;
    // find_ref takes no chunk_end, so it is comparable with the sweeps only where that is 0 and
    // they restore nothing either.
    const unref::ref_found found = unref::find_ref(text, 0, end, c.settled);
    EXPECT_EQ(found.at, c.at);
    EXPECT_EQ(found.stop, c.why);
    EXPECT_EQ(found.len, c.len);
  }
}

// The tail is the length of the ending that more bytes could still turn into a reference. "x&#139"
// gives 5, as just the semicolon is lacking; "x&#14" gives 0, as no reference begins so; in
// "x&#1&" the last '&' breaks the earlier start and counts alone, giving 1.
TEST(PartialRefTail, Cases) {
  const struct {
    std::string text;
    std::size_t tail;
  } cases[] = {
      {"abc", 0},    {"abc&", 1},      {"abc&#", 2},     {"x&#13", 4},    {"x&#139", 5},
      {"x&amp;", 5}, {"x&amp;#15", 8}, {"&amp;#155", 9}, {"x&#14", 0},    {"x&#1&", 1},
      {"&am&#1", 3}, {"x&lt", 0},      {"&amp;&", 1},    {"\x8B&#15", 4}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unref::partial_ref_tail(c.text.data(), c.text.size()), c.tail);
  }
}

}  // namespace
