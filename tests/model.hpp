// The plain statement of what UNREF does to a whole file: the rule
// table's replacements, in its order, each over all of the text at once.
// It is written out by hand, apart from the program's table, as the
// oracle the tests and the fuzzer hold the program against; a test checks
// that the two name the same rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>

inline constexpr std::pair<std::string_view, char> model_rules[] = {
    {"&amp;#139;", '\x8B'}, {"&#139;", '\x8B'}, {"&amp;#155;", '\x9B'}, {"&#155;", '\x9B'}};

inline std::string restore_whole(std::string text) {
  for (const auto& [from, to] : model_rules) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t hit = 0; (hit = text.find(from, i)) != std::string::npos;
         i = hit + from.size())
      out.append(text, i, hit - i).push_back(to);
    text = out.append(text, i);
  }
  return text;
}
