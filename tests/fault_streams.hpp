// Memory streams that fail on purpose, for driving the copy loop: a source
// whose reads fail after a given number of bytes, for good or once (or come
// in short pieces), and a destination that refuses writes after a given
// number of bytes.
// glibc's fopencookie makes them real FILE streams.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace faults {

constexpr std::size_t never = ~std::size_t{0};

struct source {
  std::string data;
  std::size_t fail_at = never;  // reading at this offset fails
  bool fail_once = false;       // once, and the reads after it go on, as past a bad sector
  std::size_t piece = never;    // no read gives more than this
  std::size_t pos = 0;

  static ssize_t read(void* cookie, char* buf, std::size_t size) {
    auto& s = *static_cast<source*>(cookie);
    if (s.pos >= s.fail_at) {
      if (s.fail_once) s.fail_at = never;
      errno = EIO;
      return -1;
    }
    std::size_t n = s.data.size() - s.pos;
    if (n > size) n = size;
    if (n > s.piece) n = s.piece;
    if (n > s.fail_at - s.pos) n = s.fail_at - s.pos;
    std::memcpy(buf, s.data.data() + s.pos, n);
    s.pos += n;
    return static_cast<ssize_t>(n);
  }

  // An unbuffered stream, as the program reads its source.
  std::FILE* open() {
    std::FILE* f = fopencookie(this, "rb", {&source::read, nullptr, nullptr, nullptr});
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
};

struct destination {
  std::string data;               // what was accepted
  std::size_t refuse_at = never;  // bytes past this are refused
  bool refused = false;
  bool called_after_refusal = false;

  // Takes what fits; a call that finds no room at all is refused. A cookie
  // refuses by writing nothing: that sets the stream's error flag, while
  // glibc's fwrite would count a -1 from a cookie as bytes written.
  static ssize_t write(void* cookie, const char* buf, std::size_t size) {
    auto& d = *static_cast<destination*>(cookie);
    if (d.refused) d.called_after_refusal = true;
    const std::size_t room = d.refuse_at - d.data.size();
    if (room == 0) {
      d.refused = true;
      errno = ENOSPC;
      return 0;
    }
    const std::size_t n = size < room ? size : room;
    d.data.append(buf, n);
    return static_cast<ssize_t>(n);
  }

  std::FILE* open() {
    std::FILE* f = fopencookie(this, "wb", {nullptr, &destination::write, nullptr, nullptr});
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
};

}  // namespace faults
