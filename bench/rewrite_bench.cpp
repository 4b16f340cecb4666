// Nanoseconds per chunk for rewrite_chunk on three kinds of chunk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "unref.hpp"

namespace {

std::string repeat_to_chunk(const std::string& piece) {
  std::string chunk;
  while (chunk.size() + piece.size() < unref::buf_size) chunk += piece;
  return chunk;
}

void rewrite(benchmark::State& state, const std::string& chunk) {
  char line_buf[unref::buf_size];
  char out_buf[unref::buf_size];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop
    std::memcpy(line_buf, chunk.data(), chunk.size());
    benchmark::DoNotOptimize(unref::rewrite_chunk(line_buf, chunk.size(), out_buf));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

// A line of ordinary text with one reference in it.
void typical(benchmark::State& state) {
  rewrite(state, "Chapter one: the quiet &#139;beginning&#155; of a long &amp; winding road.\n");
}

// A whole chunk of text with an '&' but no reference.
void plain(benchmark::State& state) {
  rewrite(state, repeat_to_chunk("plain words and &lt;tags&gt; ") + "\n");
}

// A whole chunk made of references and "&amp;".
void dense(benchmark::State& state) {
  rewrite(state, repeat_to_chunk("&#139;&amp;#155; &amp; &amp;#139;&#155; ") + "\n");
}

BENCHMARK(typical);
BENCHMARK(plain);
BENCHMARK(dense);

}  // namespace

BENCHMARK_MAIN();
