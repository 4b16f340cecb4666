// The manual page and the README list the same exit statuses with the
// same messages, both name the project's own version, and every document
// that names the rules names the rule table's, so that none can drift
// from the others, from the build or from the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rule_table.hpp"
#include "source_files.hpp"

namespace {

using statuses = std::map<int, std::string>;  // status -> message ("" for none)

// Rows of the README's table: | outcome | `message` or none | status |
statuses from_readme(const std::string& text) {
  statuses found;
  const std::regex row(R"(\n\|[^|\n]*\| *(`([^`]*)`|none) *\| *([0-9]) *\|)");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it)
    found[std::stoi((*it)[3])] = (*it)[2];
  return found;
}

// The items of the page's EXIT STATUS list: .It N, then a .Dq message if any.
statuses from_manual(const std::string& text) {
  statuses found;
  const auto start = text.find(".Sh EXIT STATUS");
  const auto stop = text.find(".El", start);
  std::istringstream lines(text.substr(start, stop - start));
  int status = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".It ", 0) == 0) found[status = std::stoi(line.substr(4))] = "";
    if (line.rfind(".Dq ", 0) == 0 && status >= 0) found[status] = line.substr(4);
  }
  return found;
}

TEST(Docs, ManualAndReadmeListTheSameStatuses) {
  const statuses readme = from_readme(slurp("README.md"));
  const statuses manual = from_manual(slurp("doc/UNREF.1"));
  ASSERT_EQ(readme.size(), 6U);
  EXPECT_EQ(readme.begin()->first, 0);
  EXPECT_EQ(readme.rbegin()->first, 5);
  EXPECT_EQ(manual, readme);
}

// The entries of debian/changelog, newest first: their versions and
// distributions.
std::vector<std::pair<std::string, std::string>> changelog_entries() {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string text = slurp("debian/changelog");
  const std::regex entry(R"((^|\n)unref \(([^)]*)\) ([A-Za-z-]+);)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    found.emplace_back((*it)[2], (*it)[3]);
  return found;
}

// The version built is the newest entry's of debian/changelog: between
// releases "X.Y.Z~dev" and UNRELEASED, so that no other build claims a
// release's version; a release's is neither. The page gives the version
// built, the README the newest release's files, and CHANGELOG.md a dated
// section for that release beside its Unreleased one.
TEST(Docs, DocumentsNameTheVersionBuiltAndTheLastRelease) {
  const std::string version = UNREF_VERSION;
  const auto entries = changelog_entries();
  ASSERT_FALSE(entries.empty()) << "debian/changelog has no entry";
  EXPECT_EQ(entries[0].first, version)
      << "the newest entry of debian/changelog is not the version built";
  const bool dev = version.find('~') != std::string::npos;
  EXPECT_EQ(entries[0].second == "UNRELEASED", dev)
      << "the newest entry of debian/changelog, " << entries[0].first << ", is for "
      << entries[0].second << ": UNRELEASED is for a version between releases, and only that";
  if (dev) {
    EXPECT_TRUE(version.ends_with("~dev"))
        << "the version between releases, " << version << ", does not end in ~dev";
  }
  EXPECT_NE(slurp("doc/UNREF.1").find("\n.Os UNREF " + version + "\n"), std::string::npos)
      << "doc/UNREF.1's .Os does not name the version built, " << version;
  const auto released = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& e) { return e.second != "UNRELEASED"; });
  ASSERT_NE(released, entries.end()) << "no release in debian/changelog";
  const std::string release = released->first;
  const std::string readme = slurp("README.md");
  for (const std::string& name : {"UNREF-" + release + "-win64.zip", "-S'unref (" + release + ")'"})
    EXPECT_NE(readme.find(name), std::string::npos)
        << "README.md does not name the last release's " << name;
  const std::string changes = slurp("CHANGELOG.md");
  EXPECT_NE(changes.find("\n## [Unreleased]\n"), std::string::npos)
      << "CHANGELOG.md has no Unreleased section";
  EXPECT_NE(changes.find("\n## [" + release + "] - "), std::string::npos)
      << "CHANGELOG.md has no dated section for the last release, " << release;
}

// What the documents say of the rules is read from the table itself, so
// that a rule added to it, or taken from it, fails here until every
// document follows.
std::vector<std::string> table_texts() {
  std::vector<std::string> texts;
  for (const auto& r : unref::ref_rules()) texts.emplace_back(r.text);
  return texts;
}

std::string byte_name(unsigned char code) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", code);
  return name;
}

const char* const number_words[] = {"zero",    "one",     "two",       "three",    "four",
                                    "five",    "six",     "seven",     "eight",    "nine",
                                    "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                    "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};

// `text` without its section headed `heading` ("## Speed"), up to the
// next heading of that level.
std::string without_section(const std::string& text, const std::string& heading) {
  const auto start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return text;
  const auto level = heading.substr(0, heading.find(' ') + 1);
  const auto end = text.find("\n" + level, start + 1);
  return text.substr(0, start) + (end == std::string::npos ? "" : text.substr(end));
}

// The numbers, in words, that `text` gives the rules ("four HTML numeric
// character references", "the four replacements"): each must be the
// table's count, and unless `optional` there must be one at least. A text
// that reports a measurement counts what was measured, and is left out
// by the caller.
void expect_rule_count(const std::string& name, const std::string& text, bool optional = false) {
  const std::size_t count = unref::ref_rules().size();
  ASSERT_LT(count, std::size(number_words)) << "name the count in words up to nineteen";
  const std::regex counted(
      R"(\b([A-Za-z]+)\s+(HTML\s+numeric\s+character\s+reference|replacements|substitutions|texts\s+are))");
  const std::set<std::string> numbers(std::begin(number_words), std::end(number_words));
  int found = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), counted), end; it != end; ++it) {
    std::string word = (*it)[1];
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!numbers.contains(word)) continue;
    ++found;
    EXPECT_EQ(word, number_words[count]) << name << ": \"" << it->str() << "\"";
  }
  if (!optional) EXPECT_GT(found, 0) << name << " gives the number of rules nowhere";
}

// The backquoted texts that begin with '&' in `text`, in order.
std::vector<std::string> quoted_refs(const std::string& text, const char* quote) {
  std::vector<std::string> found;
  const std::regex ref(std::string(quote) + "(&[^" + quote + "\n]*)" + quote);
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it)
    found.push_back((*it)[1]);
  return found;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(Docs, ReadmeNamesTheTablesRules) {
  const std::string readme = slurp("README.md");
  // Its speed tables were measured with the rules of their day.
  expect_rule_count("README.md (but its Speed section)", without_section(readme, "## Speed"));
  const std::string intro = readme.substr(0, readme.find("\n\n", readme.find("\nUNREF ")));
  EXPECT_EQ(as_set(quoted_refs(intro, "`")), as_set(table_texts()))
      << "README.md's first paragraph names other rules";
  for (const auto& r : unref::ref_rules())
    EXPECT_NE(intro.find(byte_name(r.code)), std::string::npos)
        << "README.md's first paragraph names no " << byte_name(r.code);
  // The rules in the order they run, as the README lists them.
  const std::regex order("in the order the program runs them: ([^.]*)\\.");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, order)) << "README.md gives the rules' order nowhere";
  EXPECT_EQ(quoted_refs(m[1].str(), "`"), table_texts())
      << "README.md's rules \"in the order the program runs them\"";
}

// The page lists each rule, in order, as ".It Li TEXT" with the byte it
// becomes on the next line.
TEST(Docs, ManualNamesTheTablesRules) {
  const std::string page = slurp("doc/UNREF.1");
  expect_rule_count("doc/UNREF.1", page);
  std::vector<std::string> listed;
  std::vector<std::string> bytes;
  const std::regex item(R"(\n\.It Li (&[^\n]*)\nbecomes the byte (0x[0-9A-F]{2}))");
  for (std::sregex_iterator it(page.begin(), page.end(), item), end; it != end; ++it) {
    listed.push_back((*it)[1]);
    bytes.push_back((*it)[2]);
  }
  EXPECT_EQ(listed, table_texts()) << "doc/UNREF.1's list of the rules (.It Li)";
  std::vector<std::string> codes;
  for (const auto& r : unref::ref_rules()) codes.push_back(byte_name(r.code));
  EXPECT_EQ(bytes, codes) << "doc/UNREF.1's bytes of the rules (becomes the byte)";
}

TEST(Docs, PackageAndExecutableNameTheTablesRules) {
  const std::string control = slurp("debian/control");
  expect_rule_count("debian/control", control);
  EXPECT_EQ(as_set(quoted_refs(control, "\"")), as_set(table_texts())) << "debian/control";
  expect_rule_count("src/UNREF.rc.in", slurp("src/UNREF.rc.in"));
}

// CONTRIBUTING counts the rules only where it says what the benchmark
// measured; elsewhere, if it counts them, it counts the table's.
TEST(Docs, ContributingCountsTheTablesRules) {
  expect_rule_count("CONTRIBUTING.md (but The benchmark)",
                    without_section(slurp("CONTRIBUTING.md"), "## The benchmark"), true);
}

// The sample shows every rule at work.
TEST(Docs, SampleHoldsEveryRule) {
  const std::string sample = slurp("examples/sample.html");
  for (const std::string& text : table_texts())
    EXPECT_NE(sample.find(text), std::string::npos) << "examples/sample.html holds no " << text;
}

// bench/tricks.md gives what each speed trick gains, measured at one
// commit, and the comments in src/ that name its rows lean on it: a file
// that names a row and has changed since that commit makes its figures
// claims about other code. (In a copy of the tree without its history the
// commit can't be looked up, and the test says so.)
TEST(Docs, TricksTableIsOfTheCodeAsItIs) {
  const std::string table = slurp("bench/tricks.md");
  std::smatch made;
  ASSERT_TRUE(std::regex_search(table, made, std::regex("at commit ([0-9a-f]{7,40})([^,]*),")))
      << "bench/tricks.md names no commit";
  EXPECT_EQ(made[2].str(), "") << "bench/tricks.md was made from a tree with changes";
  const std::string commit = made[1];
  std::string files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(UNREF_SOURCE_DIR) + "/src"))
    if (slurp("src/" + entry.path().filename().string()).find("bench/tricks.md") !=
        std::string::npos)
      files += " src/" + entry.path().filename().string();
  ASSERT_NE(files, "") << "no file of src/ names a row of bench/tricks.md";
  const std::string git = "git -C '" + std::string(UNREF_SOURCE_DIR) + "' ";
  if (std::system((git + "cat-file -e " + commit + "^{commit} 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no history with commit " << commit << " here";
  std::FILE* log = popen((git + "log --format=%h " + commit + "..HEAD --" + files).c_str(), "r");
  ASSERT_NE(log, nullptr);
  std::string changed;
  char line[256];
  while (std::fgets(line, sizeof line, log) != nullptr) changed += line;
  EXPECT_EQ(pclose(log), 0);
  EXPECT_EQ(changed, "") << "changed since " << commit
                         << ", which bench/tricks.md measured:" << files
                         << "; run bash bench/tricks.sh again";
}

// Every build folder that the documents' and CI's commands make with
// "-B build..." is one the source package leaves out by name.
TEST(Docs, SourcePackageLeavesOutEveryBuildFolder) {
  const std::string options = slurp("debian/source/options");
  const std::regex made(R"(-B "?(build[-a-z0-9]*)\b)");
  for (const std::string file : {"README.md", "CONTRIBUTING.md", ".ci/run", "tools/lint.sh"}) {
    const std::string text = slurp(file);
    for (std::sregex_iterator it(text.begin(), text.end(), made), end; it != end; ++it)
      EXPECT_NE(options.find("tar-ignore = \"" + (*it)[1].str() + "\"\n"), std::string::npos)
          << file << " makes " << (*it)[1] << ", which debian/source/options doesn't leave out";
  }
}

// Every row a comment of src/ names ("bench/tricks.md: NAME") is a row of
// the table, and every switch of src/tricks.hpp has one.
TEST(Docs, TricksTableHasEveryRowTheCodeNames) {
  const std::string table = slurp("bench/tricks.md");
  std::set<std::string> rows;
  const std::regex row(R"(\n\| ([^|\n]*[^ |\n]) *\|)");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    rows.insert((*it)[1]);
  const auto has_row = [&rows](const std::string& name) {
    return std::any_of(rows.begin(), rows.end(),
                       [&name](const std::string& r) { return r.starts_with(name); });
  };
  const std::regex named(R"(bench/tricks\.md:\s*(?://\s*)?([a-z_0-9 ]*[a-z_0-9]))");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(UNREF_SOURCE_DIR) + "/src")) {
    const std::string file = "src/" + entry.path().filename().string();
    const std::string text = slurp(file);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
      EXPECT_TRUE(has_row((*it)[1])) << file << " names a row bench/tricks.md lacks: " << (*it)[1];
  }
  const std::string switches = slurp("src/tricks.hpp");
  const std::regex trick(R"re(= on\("([a-z_0-9]+)"\);)re");
  for (std::sregex_iterator it(switches.begin(), switches.end(), trick), end; it != end; ++it)
    EXPECT_TRUE(has_row((*it)[1])) << "bench/tricks.md has no row for the trick " << (*it)[1];
}

}  // namespace
