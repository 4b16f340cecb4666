// Feeds arbitrary bytes through the program's own copy loop, over streams
// that may fail on purpose, and aborts when the result differs from the
// whole-file model of the bytes that got through; and rewrites the first
// chunk of the bytes in both forms, the literal passes and the fused
// sweep, which must agree.
//
// The first four bytes of an input choose the fault: byte 0 the kind (0 none,
// 1 a read error, 2 a refused write, 3 short reads), bytes 1 to 3 where
// (the offset in the source or the destination, or the size of a read).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "copy.hpp"
#include "fault_streams.hpp"
#include "model.hpp"
#include "unref.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The chunk at the start of `text`, as the copy loop would cut it there,
// rewritten by the literal passes and by the fused sweep.
void check_both_forms(const std::string& text) {
  std::size_t len = text.size() < unref::chunk_max ? text.size() : unref::chunk_max;
  const std::size_t lf = text.find('\n');
  if (lf < len) len = lf + 1;
  char line_buf[unref::buf_size];
  char out_buf[unref::buf_size];
  text.copy(line_buf, len);
  const std::string literal(out_buf, unref::rewrite_chunk(line_buf, len, out_buf));
  char in[unref::buf_size + unref::text_slack] = {};
  char out[unref::buf_size + unref::text_slack];
  text.copy(in, len);
  const std::string fused(out, unref::sweep(in, 0, len, len, len, out).written);
  check(literal == fused, "the literal passes and the fused sweep differ");
  const std::string narrow(out, unref::sweep_narrow(in, 0, len, len, len, out).written);
  check(literal == narrow, "the literal passes and the sweep in 16-byte groups differ");
  check(literal == restore_whole(text.substr(0, len)), "the passes differ from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned kind = data[0] % 4;
  const std::size_t where = data[1] | std::size_t{data[2]} << 8 | std::size_t{data[3]} << 16;
  faults::source src{std::string(reinterpret_cast<const char*>(data) + 4, size - 4)};
  faults::destination dst;
  const std::string whole = restore_whole(src.data);
  check_both_forms(src.data);
  if (kind == 1) src.fail_at = where % (src.data.size() + 1);
  if (kind == 2) dst.refuse_at = where % (whole.size() + 1);
  if (kind == 3) src.piece = 1 + where % 4096;

  std::FILE* in = src.open();
  std::FILE* out = dst.open();
  check(in != nullptr && out != nullptr, "can't open the streams");
  const unref::failure f = unref::copy_chunks(in, out);
  std::fclose(in);
  std::fclose(out);

  if (kind == 1) {
    check(f == unref::failure::read, "a read error was not reported");
    check(dst.data == restore_whole(src.data.substr(0, src.fail_at)),
          "after a read error, output differs from the model of the bytes read");
  } else if (kind == 2 && dst.refuse_at < whole.size()) {
    check(f == unref::failure::write, "a refused write was not reported");
    check(dst.data == whole.substr(0, dst.refuse_at), "output before a refusal is not the model's");
    check(!dst.called_after_refusal, "written to after a refusal");
  } else {
    check(f == unref::failure::none, "a failure without a fault");
    check(dst.data == whole, "output differs from the whole-file model");
  }
  return 0;
}
