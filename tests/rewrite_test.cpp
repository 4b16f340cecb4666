#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "model.hpp"
#include "unref.hpp"

namespace {

using namespace std::string_literals;

std::string rewrite(const std::string& text) {
  char line_buf[unref::buf_size];
  char out_buf[unref::buf_size];
  std::memcpy(line_buf, text.data(), text.size());
  const std::size_t n = unref::rewrite_chunk(line_buf, text.size(), out_buf);
  return {line_buf, n};
}

struct rewrite_case {
  const char* what;
  std::string in;
  std::string out;
};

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
    {"all four mixed", "<&amp;#139;|&#139;|&amp;#155;|&#155;>", "<\x8B|\x8B|\x9B|\x9B>"},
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

TEST(RewriteChunk, FullChunkOfReferences) {
  std::string in;
  while (in.size() + 10 <= unref::buf_size - 1) in += "&amp;#155;";
  in.resize(unref::buf_size - 1, '&');
  EXPECT_EQ(rewrite(in), restore_whole(in));
}

// Runs one step over `text` from its start, as a pass's first step would.
struct one_step {
  std::string text;
  unref::amp_marks marks{};
  char out[32] = "untouched";
  const char* read_pos = nullptr;
  char* write_pos = out;
  unref::mark_cursor cursor{};
  int result = 0;

  explicit one_step(std::string t, std::string_view pattern) : text(std::move(t)) {
    unref::mark_amps(text.data(), text.size(), marks);
    read_pos = text.data();
    cursor = {marks.at, marks.at + marks.count, marks.at, text.data(), out};
    result =
        unref::replace_next(read_pos, text.data() + text.size(), write_pos, pattern, 0x8B, cursor);
  }
};

TEST(ReplaceNext, MissLeavesCursorsAndOutput) {
  one_step s("&#13;&#139", "&#139;");
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.read_pos, s.text.data());
  EXPECT_EQ(s.write_pos, s.out);
  EXPECT_STREQ(s.out, "untouched");
  // Both '&' were passed over and stay marked where they are.
  ASSERT_EQ(s.cursor.kept - s.marks.at, 2);
  EXPECT_EQ(s.marks.at[0], 0);
  EXPECT_EQ(s.marks.at[1], 5);
}

TEST(ReplaceNext, HitAdvancesPastOccurrence) {
  one_step s("a&b&#139;cd&", "&#139;");
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.read_pos, s.text.data() + 9);
  EXPECT_EQ(s.write_pos, s.out + 4);
  EXPECT_EQ(std::string(s.out, 4), "a&b\x8B");
  // The '&' before the hit is kept; the hit's own '&' is gone; the last
  // one has not been looked at yet.
  ASSERT_EQ(s.cursor.kept - s.marks.at, 1);
  EXPECT_EQ(s.marks.at[0], 1);
  EXPECT_EQ(s.cursor.next, s.marks.at + 2);
}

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
