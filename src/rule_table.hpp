// The rule table as data, for the tests that hold every list of the
// reference texts against it: the documents, the whole-file model, the
// fuzzer's dictionary and the benchmark's inputs. The program reads the
// table only in rewrite.cpp, where it is.
#pragma once

#include <span>
#include <string_view>

namespace unref {

// One rule: the reference text it restores, and the byte it becomes.
struct ref_rule {
  std::string_view text;
  unsigned char code;
};

// The rules, in the order they run.
std::span<const ref_rule> ref_rules();

}  // namespace unref
