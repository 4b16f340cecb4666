// The manual page and the README list the same exit statuses with the
// same messages, and both name the project's own version, so that neither
// can drift from the other or from the build.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

using statuses = std::map<int, std::string>;  // status -> message ("" for none)

std::string slurp(const std::string& name) {
  std::ifstream f(std::string(UNREF_SOURCE_DIR) + "/" + name);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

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

TEST(Docs, VersionIsTheProjects) {
  const std::string version = UNREF_VERSION;
  EXPECT_NE(slurp("doc/UNREF.1").find("\n.Os UNREF " + version + "\n"), std::string::npos);
  const std::string readme = slurp("README.md");
  for (const std::string& name :
       {"unref_" + version + "_amd64.deb", "UNREF-" + version + "-win64.zip", "v" + version})
    EXPECT_NE(readme.find(name), std::string::npos) << name;
}

}  // namespace
