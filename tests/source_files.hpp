// The repository's own files, as the tests that hold documents and lists
// against the code read them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#ifndef UNREF_SOURCE_DIR
#error "UNREF_SOURCE_DIR names the repository's root"
#endif

// The bytes of `name`, a path from the repository's root.
inline std::string slurp(const std::string& name) {
  std::ifstream f(std::string(UNREF_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
