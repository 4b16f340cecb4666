// Every list of the reference texts that a test, the fuzzer or the
// benchmark keeps beside the rule table is the table's, so that a rule
// added to the table, or taken from it, fails here, naming each list that
// hasn't followed. The documents' lists are checked by docs_test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "pieces.hpp"
#include "rule_table.hpp"
#include "source_files.hpp"

namespace {

std::vector<std::pair<std::string, unsigned char>> table_rules() {
  std::vector<std::pair<std::string, unsigned char>> rules;
  for (const auto& r : unref::ref_rules()) rules.emplace_back(r.text, r.code);
  return rules;
}

std::set<std::string> table_texts() {
  std::set<std::string> texts;
  for (const auto& r : unref::ref_rules()) texts.emplace(r.text);
  return texts;
}

// The whole-file model, written by hand, restores the table's rules, in
// its order, to the same bytes.
TEST(Lists, ModelRulesAreTheTables) {
  std::vector<std::pair<std::string, unsigned char>> model;
  for (const auto& [text, code] : model_rules)
    model.emplace_back(text, static_cast<unsigned char>(code));
  EXPECT_EQ(model, table_rules()) << "tests/model.hpp: model_rules";
}

TEST(Lists, DifferentialPiecesHoldEveryRule) {
  const std::set<std::string> pieces(std::begin(differential_pieces),
                                     std::end(differential_pieces));
  for (const auto& text : table_texts())
    EXPECT_TRUE(pieces.contains(text)) << "tests/pieces.hpp lacks " << text;
}

// The dictionary's entries are "quoted" lines.
TEST(Lists, FuzzDictionaryHoldsEveryRule) {
  const std::string dict = slurp("tests/fuzz/unref.dict");
  std::set<std::string> entries;
  const std::regex entry(R"re((^|\n)"([^"\n]*)")re");
  for (std::sregex_iterator it(dict.begin(), dict.end(), entry), end; it != end; ++it)
    entries.insert((*it)[2]);
  for (const auto& text : table_texts())
    EXPECT_TRUE(entries.contains(text)) << "tests/fuzz/unref.dict lacks " << text;
}

// The benchmark's generator draws its references from `refs`.
TEST(Lists, BenchmarkInputsHoldEveryRule) {
  const std::string gen = slurp("bench/gen.cpp");
  std::smatch list;
  ASSERT_TRUE(std::regex_search(gen, list, std::regex(R"(refs\[\] = \{([^}]*)\})")))
      << "bench/gen.cpp has no refs[]";
  std::set<std::string> refs;
  const std::string items = list[1];
  const std::regex item(R"re("([^"]*)")re");
  for (std::sregex_iterator it(items.begin(), items.end(), item), end; it != end; ++it)
    refs.insert((*it)[1]);
  EXPECT_EQ(refs, table_texts()) << "bench/gen.cpp: refs";
}

// The (text, code) pairs that `pair` finds in `text`: its first group the
// text, its second the code in hexadecimal.
std::vector<std::pair<std::string, unsigned char>> hex_pairs(const std::string& text,
                                                             const std::regex& pair) {
  std::vector<std::pair<std::string, unsigned char>> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it)
    found.emplace_back((*it)[1], static_cast<unsigned char>(std::stoi((*it)[2], nullptr, 16)));
  return found;
}

// sed and perl run `subst`, the table's rules in its order, each as
// s/TEXT/\xHH/g.
TEST(Lists, BenchmarkSubstitutionsAreTheTables) {
  const std::string run = slurp("bench/run.sh");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(run, line, std::regex(R"(\nsubst='([^']*)')")))
      << "bench/run.sh has no subst";
  EXPECT_EQ(hex_pairs(line[1], std::regex(R"(s/([^/]*)/\\x([0-9a-fA-F]{2})/g)")), table_rules())
      << "bench/run.sh: subst";
}

// The benchmark's single-pass filter makes the same replacements by a
// table of its own, `rules`, of {"TEXT", '\xHH'} pairs.
TEST(Lists, SinglePassFilterRulesAreTheTables) {
  const std::string onepass = slurp("bench/onepass.cpp");
  std::smatch list;
  ASSERT_TRUE(std::regex_search(onepass, list, std::regex(R"(rules\[\] = \{([\s\S]*?)\};)")))
      << "bench/onepass.cpp has no rules[]";
  EXPECT_EQ(hex_pairs(list[1], std::regex(R"re(\{"([^"]*)", '\\x([0-9a-fA-F]{2})'\})re")),
            table_rules())
      << "bench/onepass.cpp: rules";
}

// The changelog says when each rule came: every rule's text is in it.
TEST(Lists, ChangelogNamesEveryRule) {
  const std::string changes = slurp("CHANGELOG.md");
  for (const auto& text : table_texts())
    EXPECT_NE(changes.find("`" + text + "`"), std::string::npos)
        << "CHANGELOG.md names no `" << text << "` (a line under Unreleased)";
}

// The installed package's test restores every rule's text.
TEST(Lists, InstalledPackageTestHoldsEveryRule) {
  const std::string test = slurp("debian/tests/installed");
  for (const auto& text : table_texts())
    EXPECT_NE(test.find(text), std::string::npos) << "debian/tests/installed lacks " << text;
}

// The bytes of a printf format with no conversions: its escapes \NNN
// (octal), \r, \n, \t, \\ and its %%.
std::string printf_bytes(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if ((c != '\\' && c != '%') || i + 1 == format.size()) {
      out += c;
    } else if (c == '%') {
      out += format[++i];
    } else if (format[i + 1] >= '0' && format[i + 1] <= '7') {
      int code = 0;
      for (int n = 0;
           n < 3 && i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '7'; ++n)
        code = code * 8 + (format[++i] - '0');
      out += static_cast<char>(code);
    } else {
      const char e = format[++i];
      out += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

// The table's rules, in its order, each over all of `text` at once.
std::string restored_by_table(std::string text) {
  for (const auto& r : unref::ref_rules()) {
    const std::string from(r.text);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, from.size(), 1, static_cast<char>(r.code));
  }
  return text;
}

// ... and the bytes it expects UNREF to make of them are the table's.
TEST(Lists, InstalledPackageTestExpectsTheTablesBytes) {
  const std::string test = slurp("debian/tests/installed");
  const auto written = [&test](const std::string& file) {
    std::smatch line;
    const bool found =
        std::regex_search(test, line, std::regex("\nprintf '([^']*)' >" + file + "\n"));
    EXPECT_TRUE(found) << "debian/tests/installed writes no " << file << " with printf";
    return found ? printf_bytes(line[1]) : "";
  };
  const std::string input = written("in.txt");
  EXPECT_EQ(restored_by_table(input), written("want.txt"))
      << "debian/tests/installed: want.txt is not what the table makes of in.txt";
}

}  // namespace
