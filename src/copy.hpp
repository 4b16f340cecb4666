// The copy loop: reads a source stream in chunks, restores the references in
// each and writes the result. It knows streams, not files or paths, so the
// same code runs on files, on memory streams and on either platform.
#pragma once

#include <cstdio>

#include "failure.hpp"

namespace unref {

// Copies src to dst with the references restored. Returns failure::read
// when the source fails (after writing every byte read before the error),
// failure::write when a write is refused, failure::none at end of file.
// Does not flush or close either stream.
failure copy_chunks(std::FILE* src, std::FILE* dst);

}  // namespace unref
