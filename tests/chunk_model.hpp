// Where the described driver cuts its chunks, with the held-back tail that
// lets a reference cut at a chunk's edge be restored: each chunk is read
// into the room the tail leaves (at most 1023 bytes less the tail), and
// ends after its line feed; the tail is the end of the chunk's rewritten
// text that could still become a reference, none after a line feed or at
// the end of the file. Written out by hand, apart from the program's loop,
// as the oracle of its chunk trace.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

struct model_chunk {
  std::size_t end;  // source offset just past the chunk's last byte
  bool whole_ref;   // its text, tail in front, holds a whole reference
};

// Length of the end of `text` that begins a reference text but isn't one.
inline std::size_t held_tail(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    const std::string_view end = text.substr(start);
    for (const auto& [pattern, code] : model_rules)
      if (end.size() < pattern.size() && pattern.starts_with(end)) return end.size();
  }
  return 0;
}

inline std::vector<model_chunk> described_chunks(const std::string& src) {
  constexpr std::size_t chunk_max = 1023;
  std::vector<model_chunk> chunks;
  std::string tail;
  for (std::size_t pos = 0; pos < src.size();) {
    std::size_t len = std::min(chunk_max - tail.size(), src.size() - pos);
    const std::size_t lf = src.find('\n', pos);
    if (lf != std::string::npos && lf - pos < len) len = lf - pos + 1;
    const std::string text = tail + src.substr(pos, len);
    pos += len;
    bool whole = false;
    for (const auto& [pattern, code] : model_rules)
      whole = whole || text.find(pattern) != std::string::npos;
    chunks.push_back({pos, whole});
    const std::string out = restore_whole(text);
    tail = text.back() == '\n' || pos == src.size() ? "" : out.substr(out.size() - held_tail(out));
  }
  return chunks;
}
