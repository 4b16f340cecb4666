// The plain statement of what UNREF does to a whole file: the four
// replacements, in order, each over all of the text at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

inline std::string restore_whole(std::string text) {
  static constexpr std::pair<std::string_view, char> rules[] = {
      {"&amp;#139;", '\x8B'}, {"&#139;", '\x8B'}, {"&amp;#155;", '\x9B'}, {"&#155;", '\x9B'}};
  for (const auto& [from, to] : rules) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t hit = 0; (hit = text.find(from, i)) != std::string::npos;
         i = hit + from.size())
      out.append(text, i, hit - i).push_back(to);
    text = out.append(text, i);
  }
  return text;
}
